package standin;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.net.BindException;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * A stand-in for the engine: a hand-written HTTP/1.x server on 127.0.0.1:$NORVU_PORT whose every
 * answer, pause and failure a test can steer through the control file.
 */
public final class Engine {
  /** Exit code when the port is already taken, as a real server would end. */
  static final int EXIT_PORT_TAKEN = 98;

  static final long PID = ProcessHandle.current().pid();
  static final long START_MS = System.currentTimeMillis();
  static final long START_NANOS = System.nanoTime();

  static volatile boolean stopAnswering = false;
  private static volatile Process grandchild;
  private static volatile boolean exiting = false;

  private Engine() {}

  public static void main(String[] args) throws Exception {
    Reports.createDir();
    Control control = Control.load();

    // Marker lines: the tests find them in the engine's log file, both streams in one file.
    System.out.println("STANDIN-STDOUT " + PID);
    System.out.flush();
    System.err.println("STANDIN-STDERR " + PID);
    System.err.flush();

    int port = port();
    Long exitAtStart = control.optionalNumber("exit_at_start");
    if (exitAtStart != null) {
      writeStartReport(args, port, null);
      Reports.event("exit", Reports.details("reason", "exit_at_start", "code", exitAtStart));
      System.exit((int) (long) exitAtStart);
    }

    List<String> grandchildArgv = control.strings("grandchild");
    Long grandchildPid = null;
    if (grandchildArgv != null) {
      ProcessBuilder builder = new ProcessBuilder(grandchildArgv);
      builder.redirectInput(ProcessBuilder.Redirect.from(new java.io.File("/dev/null")));
      builder.redirectOutput(ProcessBuilder.Redirect.DISCARD);
      builder.redirectError(ProcessBuilder.Redirect.DISCARD);
      try {
        grandchild = builder.start();
        grandchildPid = grandchild.pid();
      } catch (IOException e) {
        System.err.println("STANDIN cannot start the grandchild " + grandchildArgv + ": " + e);
      }
    }
    writeStartReport(args, port, grandchildPid);

    Thread poller = new Thread(Engine::pollProcessSwitches, "control-poller");
    poller.setDaemon(true);
    poller.start();

    long listenDelay = control.number("listen_delay_ms", 0);
    if (listenDelay > 0) {
      Thread.sleep(listenDelay);
    }

    ServerSocket server;
    try {
      server = new ServerSocket();
      // A restarted engine must bind at once even while the last one's connections sit in
      // TIME_WAIT.
      server.setReuseAddress(true);
      server.bind(new java.net.InetSocketAddress(InetAddress.getByName("127.0.0.1"), port), 128);
    } catch (BindException e) {
      System.err.println("STANDIN port " + port + " is taken: " + e.getMessage());
      Reports.event("port-taken", Reports.details("port", (long) port));
      System.exit(EXIT_PORT_TAKEN);
      return;
    }
    Reports.event("listening", Reports.details("port", (long) port));
    System.out.println("STANDIN listening on 127.0.0.1:" + port);
    System.out.flush();

    while (true) {
      Socket socket = server.accept();
      Thread worker = new Thread(new Connection(socket), "conn-" + socket.getPort());
      worker.setDaemon(true);
      worker.start();
    }
  }

  static int port() {
    String value = System.getenv("NORVU_PORT");
    if (value != null) {
      try {
        int port = Integer.parseInt(value.trim());
        if (port > 0 && port < 65536) {
          return port;
        }
      } catch (NumberFormatException e) {
        // fall through to the default
      }
      System.err.println("STANDIN ignores the invalid NORVU_PORT \"" + value + "\"");
    }
    return 8555;
  }

  /** Switches that act on the whole process, read every 100 ms. */
  private static void pollProcessSwitches() {
    while (true) {
      Control control = Control.load();
      stopAnswering = control.flag("stop_answering");
      Long crashAfter = control.optionalNumber("crash_after_ms");
      if (crashAfter != null && uptimeMs() >= crashAfter) {
        crash(control);
      }
      try {
        Thread.sleep(100);
      } catch (InterruptedException e) {
        return;
      }
    }
  }

  static long uptimeMs() {
    return (System.nanoTime() - START_NANOS) / 1_000_000;
  }

  /** Ends without any clean-up: no reply, no shutdown hooks, the grandchild left behind. */
  private static void crash(Control control) {
    Long signal = control.optionalNumber("crash_signal");
    long code = control.number("crash_code", 1);
    Map<String, Object> details = new LinkedHashMap<>();
    details.put("uptime_ms", uptimeMs());
    details.put(signal != null ? "signal" : "code", signal != null ? signal : code);
    Reports.event("crash", details);
    if (signal != null) {
      try {
        new ProcessBuilder("kill", "-" + signal, Long.toString(PID)).start().waitFor();
      } catch (IOException | InterruptedException e) {
        System.err.println("STANDIN cannot signal itself: " + e);
      }
    }
    Runtime.getRuntime().halt((int) code);
  }

  /** The graceful end after a shutdown request: the grandchild goes too. */
  static void scheduleShutdown(long afterMs, int code) {
    synchronized (Engine.class) {
      if (exiting) {
        return;
      }
      exiting = true;
    }
    Thread t = new Thread(() -> {
      try {
        Thread.sleep(afterMs);
      } catch (InterruptedException e) {
        // exit now
      }
      Process child = grandchild;
      if (child != null) {
        child.destroyForcibly();
      }
      Reports.event("exit", Reports.details("reason", "shutdown", "code", (long) code));
      System.out.flush();
      System.exit(code);
    }, "shutdown");
    t.start();
  }

  private static void writeStartReport(String[] args, int port, Long grandchildPid) {
    Map<String, Object> report = new LinkedHashMap<>();
    report.put("pid", PID);
    report.put("ppid", ProcessHandle.current().parent().map(ProcessHandle::pid).orElse(null));
    report.put("time_ms", START_MS);
    List<String> jvmArgs = ManagementFactory.getRuntimeMXBean().getInputArguments();
    String command = System.getProperty("sun.java.command", "");
    String main = command.split(" ", 2)[0];
    boolean fromJar = main.endsWith(".jar") || main.endsWith(".bin")
        || main.equals(System.getProperty("java.class.path"));
    List<String> argv = new ArrayList<>(jvmArgs);
    if (fromJar) {
      argv.add("-jar");
    }
    argv.add(main);
    argv.addAll(Arrays.asList(args));
    report.put("argv", argv);
    report.put("jvm_args", new ArrayList<>(jvmArgs));
    report.put("main", main);
    report.put("args", new ArrayList<>(Arrays.asList(args)));
    report.put("cmdline", nulSeparated("/proc/self/cmdline"));
    report.put("cwd", System.getProperty("user.dir"));
    report.put("env", environment());
    report.put("port", (long) port);
    report.put("grandchild_pid", grandchildPid);
    Path control = Control.file();
    report.put("control", control == null ? null : control.toString());
    Reports.writeAtomically("start-" + PID + ".json", report);
  }

  /**
   * The environment exactly as the process received it, from /proc: the JVM decodes variables in
   * the locale's charset and would garble non-ASCII values under a C locale.
   */
  private static Map<String, Object> environment() {
    Map<String, Object> env = new TreeMap<>();
    List<String> entries = nulSeparated("/proc/self/environ");
    if (entries.isEmpty()) {
      env.putAll(System.getenv());
      return env;
    }
    for (String entry : entries) {
      int eq = entry.indexOf('=');
      if (eq > 0) {
        env.putIfAbsent(entry.substring(0, eq), entry.substring(eq + 1));
      }
    }
    return env;
  }

  private static List<String> nulSeparated(String file) {
    List<String> items = new ArrayList<>();
    try {
      byte[] bytes = Files.readAllBytes(Path.of(file));
      int start = 0;
      for (int i = 0; i < bytes.length; i++) {
        if (bytes[i] == 0) {
          items.add(new String(bytes, start, i - start, StandardCharsets.UTF_8));
          start = i + 1;
        }
      }
      if (start < bytes.length) {
        items.add(new String(bytes, start, bytes.length - start, StandardCharsets.UTF_8));
      }
    } catch (IOException e) {
      // not on Linux: the caller falls back
    }
    return items;
  }
}
