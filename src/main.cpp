// Process entry (minimal until start-up lands).
int main() { return 0; }
