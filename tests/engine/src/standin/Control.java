package standin;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * The behaviour switches of one moment, read from the control file. The file is re-read for every
 * request and by the process poller, so a test changes a running engine by replacing the file (it
 * writes a sibling and renames it, so a read never sees half a file).
 */
final class Control {
  private static final Map<String, Integer> sequenceCounters = new HashMap<>();

  private final Map<String, Object> root;

  private Control(Map<String, Object> root) {
    this.root = root;
  }

  static Path file() {
    String name = System.getenv("NORVU_TEST_ENGINE_CONTROL");
    return name == null || name.isEmpty() ? null : Path.of(name);
  }

  /** The switches now; an unreadable file counts as no switches and is reported. */
  @SuppressWarnings("unchecked")
  static Control load() {
    Path path = file();
    if (path == null) {
      return new Control(Map.of());
    }
    String text;
    try {
      text = Files.readString(path, StandardCharsets.UTF_8);
    } catch (NoSuchFileException e) {
      return new Control(Map.of());
    } catch (IOException e) {
      Reports.controlError(path + ": " + e);
      return new Control(Map.of());
    }
    try {
      Object parsed = Json.parse(text);
      if (!(parsed instanceof Map)) {
        throw new IllegalArgumentException("the control file is not a JSON object");
      }
      Reports.controlReadable();
      return new Control((Map<String, Object>) parsed);
    } catch (IllegalArgumentException e) {
      Reports.controlError(path + ": " + e.getMessage());
      return new Control(Map.of());
    }
  }

  long number(String key, long fallback) {
    Object v = root.get(key);
    return v instanceof Number ? ((Number) v).longValue() : fallback;
  }

  Long optionalNumber(String key) {
    Object v = root.get(key);
    return v instanceof Number ? ((Number) v).longValue() : null;
  }

  boolean flag(String key) {
    return Boolean.TRUE.equals(root.get(key));
  }

  String text(String key) {
    Object v = root.get(key);
    return v instanceof String ? (String) v : null;
  }

  @SuppressWarnings("unchecked")
  List<String> strings(String key) {
    Object v = root.get(key);
    if (!(v instanceof List) || ((List<Object>) v).isEmpty()) {
      return null;
    }
    for (Object item : (List<Object>) v) {
      if (!(item instanceof String)) {
        return null;
      }
    }
    return (List<String>) v;
  }

  /**
   * The rule for one request: the entry of "paths" whose key equals the path, else the whole
   * target with its query, else the longest key ending in "*" that prefixes the path. An entry with
   * a "sequence" gives its nth element to the nth request (the last one repeats); counting starts
   * again whenever the entry changes.
   */
  @SuppressWarnings("unchecked")
  Map<String, Object> ruleFor(String path, String target) {
    Object paths = root.get("paths");
    if (!(paths instanceof Map)) {
      return Map.of();
    }
    Map<String, Object> table = (Map<String, Object>) paths;
    String key = null;
    if (table.containsKey(path)) {
      key = path;
    } else if (table.containsKey(target)) {
      key = target;
    } else {
      for (String k : table.keySet()) {
        if (k.endsWith("*") && path.startsWith(k.substring(0, k.length() - 1))
            && (key == null || k.length() > key.length())) {
          key = k;
        }
      }
    }
    if (key == null || !(table.get(key) instanceof Map)) {
      return Map.of();
    }
    Map<String, Object> entry = (Map<String, Object>) table.get(key);
    Object sequence = entry.get("sequence");
    if (!(sequence instanceof List) || ((List<Object>) sequence).isEmpty()) {
      return entry;
    }
    List<Object> steps = (List<Object>) sequence;
    String counterKey = key + "\n" + Json.write(entry);
    int n;
    synchronized (sequenceCounters) {
      n = sequenceCounters.merge(counterKey, 1, Integer::sum) - 1;
    }
    Object step = steps.get(Math.min(n, steps.size() - 1));
    return step instanceof Map ? (Map<String, Object>) step : Map.of();
  }
}
