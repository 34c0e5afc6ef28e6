package standin;

import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.LinkedHashMap;
import java.util.Map;

/** What the engine tells the tests, in the folder named by NORVU_TEST_ENGINE_REPORTS. */
final class Reports {
  private Reports() {}

  static Path dir() {
    String name = System.getenv("NORVU_TEST_ENGINE_REPORTS");
    return name == null || name.isEmpty() ? null : Path.of(name);
  }

  static void createDir() {
    Path dir = dir();
    if (dir == null) {
      return;
    }
    try {
      Files.createDirectories(dir);
    } catch (IOException e) {
      System.err.println("STANDIN cannot create the reports folder " + dir + ": " + e);
    }
  }

  /**
   * Writes a whole file under a temporary name and renames it into place, so a reader sees either
   * nothing or all of it.
   */
  static void writeAtomically(String name, Map<String, Object> record) {
    Path dir = dir();
    if (dir == null) {
      return;
    }
    Path tmp = dir.resolve("." + name + ".tmp-" + ProcessHandle.current().pid());
    try {
      Files.write(tmp, (Json.write(record) + "\n").getBytes(StandardCharsets.UTF_8));
      Files.move(tmp, dir.resolve(name), StandardCopyOption.ATOMIC_MOVE,
          StandardCopyOption.REPLACE_EXISTING);
    } catch (IOException e) {
      System.err.println("STANDIN cannot write " + name + ": " + e);
    }
  }

  /**
   * Appends one JSON line. Several engines may append to the same file: the file is opened with
   * O_APPEND and each line goes out in one write, so lines never interleave.
   */
  static void appendLine(String name, Map<String, Object> record) {
    Path dir = dir();
    if (dir == null) {
      return;
    }
    byte[] line = (Json.write(record) + "\n").getBytes(StandardCharsets.UTF_8);
    synchronized (Reports.class) {
      try (FileOutputStream out = new FileOutputStream(dir.resolve(name).toFile(), true)) {
        out.write(line);
      } catch (IOException e) {
        System.err.println("STANDIN cannot append to " + name + ": " + e);
      }
    }
  }

  /** Keys and values in the order given, so every line reads the same way. */
  static Map<String, Object> details(Object... keysAndValues) {
    Map<String, Object> map = new LinkedHashMap<>();
    for (int i = 0; i + 1 < keysAndValues.length; i += 2) {
      map.put((String) keysAndValues[i], keysAndValues[i + 1]);
    }
    return map;
  }

  static Map<String, Object> stamped() {
    Map<String, Object> record = new LinkedHashMap<>();
    record.put("time_ms", System.currentTimeMillis());
    record.put("pid", ProcessHandle.current().pid());
    return record;
  }

  /** A process event: listening, port-taken, shutdown, exit, crash, control-error. */
  static void event(String name, Map<String, Object> details) {
    Map<String, Object> record = stamped();
    record.put("event", name);
    if (details != null) {
      record.putAll(details);
    }
    appendLine("events.jsonl", record);
  }

  private static String lastControlError = null;

  /** A good read ends the current error, so the same mistake made again is reported again. */
  static synchronized void controlReadable() {
    lastControlError = null;
  }

  /**
   * The poller reads the control file ten times a second: report each distinct error once, not
   * every time it is read.
   */
  static void controlError(String message) {
    synchronized (Reports.class) {
      if (message.equals(lastControlError)) {
        return;
      }
      lastControlError = message;
    }
    System.err.println("STANDIN control file unreadable: " + message);
    event("control-error", details("error", message));
  }
}
