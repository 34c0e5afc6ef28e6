// No test calls this.
int unreached(int a) {
  if (a > 3) return 1;
  return 0;
}
