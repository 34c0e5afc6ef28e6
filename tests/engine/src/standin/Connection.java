package standin;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.util.Base64;
import java.util.LinkedHashMap;
import java.util.Locale;
import java.util.Map;

/** One connection: read one request head, log it, answer it by the rule of the moment, close. */
final class Connection implements Runnable {
  private static final int MAX_HEAD = 64 * 1024;
  private static final int MAX_BODY = 1024 * 1024;

  private final Socket socket;

  Connection(Socket socket) {
    this.socket = socket;
  }

  @Override
  public void run() {
    try (socket) {
      serve();
    } catch (IOException e) {
      // The peer went away; nothing to answer.
    }
  }

  private void serve() throws IOException {
    socket.setSoTimeout(30_000);
    InputStream in = socket.getInputStream();
    ByteArrayOutputStream head = new ByteArrayOutputStream();
    boolean complete = readHead(in, head);
    byte[] headBytes = head.toByteArray();
    if (!complete) {
      if (headBytes.length > 0) {
        logRequest(headBytes, null, null, null, true);
      }
      return;
    }
    // ISO-8859-1 maps every byte to one character, so the head is logged byte for byte.
    String headText = new String(headBytes, StandardCharsets.ISO_8859_1);
    String[] lines = headText.split("\r\n");
    String[] requestLine = lines[0].split(" ");
    if (requestLine.length != 3) {
      logRequest(headBytes, null, null, null, false);
      send(Map.of("status", 400L, "body", "bad request line\n"), "text/plain", null);
      return;
    }
    String method = requestLine[0];
    String target = requestLine[1];
    int q = target.indexOf('?');
    String path = q < 0 ? target : target.substring(0, q);
    String query = q < 0 ? "" : target.substring(q + 1);
    Map<String, String> headers = new LinkedHashMap<>();
    for (int i = 1; i < lines.length; i++) {
      int colon = lines[i].indexOf(':');
      if (colon > 0) {
        headers.put(lines[i].substring(0, colon).trim().toLowerCase(Locale.ROOT),
            lines[i].substring(colon + 1).trim());
      }
    }
    logRequest(headBytes, method, target, path, false);

    if (method.equals("POST") && path.equals("/__test/result")) {
      receiveResult(in, headers);
      return;
    }
    if (Engine.stopAnswering) {
      hang(in);
      return;
    }
    Control control = Control.load();
    Map<String, Object> rule = control.ruleFor(path, target);
    Defaults.Reply reply = Defaults.reply(path, query, control);
    boolean answered = answer(in, rule, reply);
    if (answered && path.equals("/api/v2/system/shutdown")) {
      Map<String, Object> details = new LinkedHashMap<>();
      details.put("ignored", control.flag("ignore_shutdown"));
      Reports.event("shutdown", details);
      if (!control.flag("ignore_shutdown")) {
        Engine.scheduleShutdown(control.number("shutdown_exit_after_ms", 200),
            (int) control.number("shutdown_exit_code", 0));
      }
    }
  }

  private static boolean readHead(InputStream in, ByteArrayOutputStream head) throws IOException {
    int matched = 0;
    final byte[] end = {'\r', '\n', '\r', '\n'};
    try {
      while (head.size() < MAX_HEAD) {
        int b = in.read();
        if (b < 0) {
          return false;
        }
        head.write(b);
        matched = (b == end[matched]) ? matched + 1 : (b == '\r' ? 1 : 0);
        if (matched == 4) {
          return true;
        }
      }
    } catch (SocketTimeoutException e) {
      return false;
    }
    return false;
  }

  private static void logRequest(byte[] head, String method, String target, String path,
      boolean incomplete) {
    Map<String, Object> record = Reports.stamped();
    record.put("method", method);
    record.put("target", target);
    record.put("path", path);
    record.put("head", new String(head, StandardCharsets.ISO_8859_1));
    record.put("head_b64", Base64.getEncoder().encodeToString(head));
    if (incomplete) {
      record.put("incomplete", true);
    }
    Reports.appendLine("requests.jsonl", record);
  }

  /** A page reports {name, value, page}; each report becomes one line of results.jsonl. */
  private void receiveResult(InputStream in, Map<String, String> headers) throws IOException {
    long length;
    try {
      length = Long.parseLong(headers.getOrDefault("content-length", "-1"));
    } catch (NumberFormatException e) {
      length = -1;
    }
    if (length < 0 || length > MAX_BODY) {
      send(Map.of("status", 411L, "body", "a Content-Length of at most 1 MiB is required\n"),
          "text/plain", null);
      return;
    }
    byte[] body = in.readNBytes((int) length);
    String text = new String(body, StandardCharsets.UTF_8);
    Map<String, Object> record = Reports.stamped();
    String error = null;
    try {
      Object parsed = Json.parse(text);
      if (!(parsed instanceof Map) || !(((Map<?, ?>) parsed).get("name") instanceof String)) {
        throw new IllegalArgumentException("expected an object with a string \"name\"");
      }
      Map<?, ?> map = (Map<?, ?>) parsed;
      record.put("name", map.get("name"));
      record.put("value", map.get("value"));
      record.put("page", map.get("page"));
    } catch (IllegalArgumentException e) {
      // Keep what arrived: a broken report is a finding, not noise.
      error = e.getMessage();
      record.put("name", "invalid-result");
      record.put("value", text);
      record.put("error", error);
    }
    Reports.appendLine("results.jsonl", record);
    if (error == null) {
      send(Map.of("status", 204L), "text/plain", null);
    } else {
      send(Map.of("status", 400L, "body", error + "\n"), "text/plain", null);
    }
  }

  /** Keeps the connection open and says nothing until the peer gives up. */
  private void hang(InputStream in) throws IOException {
    socket.setSoTimeout(0);
    byte[] sink = new byte[4096];
    while (in.read(sink) >= 0) {
      // discard
    }
  }

  /** Applies the rule to the default reply. Returns true when a reply went out whole. */
  private boolean answer(InputStream in, Map<String, Object> rule, Defaults.Reply reply)
      throws IOException {
    sleep(number(rule, "delay_ms", 0));
    if (Boolean.TRUE.equals(rule.get("hang"))) {
      hang(in);
      return false;
    }
    if (Boolean.TRUE.equals(rule.get("close"))) {
      return false;
    }
    Map<String, Object> merged = new LinkedHashMap<>(rule);
    merged.putIfAbsent("status", (long) reply.status);
    if (!merged.containsKey("body") && !merged.containsKey("body_b64")) {
      merged.put("body_bytes", reply.body);
    }
    send(merged, reply.contentType, in);
    return true;
  }

  /**
   * Writes one answer. Framing switches: "version", "chunked" (with "chunk_size"),
   * "no_content_length", "headers"; timing switches: "split_ms" (the first "split_at" bytes, a
   * pause, the rest) and "trickle_ms" ("trickle_bytes" at a time, the whole answer).
   */
  @SuppressWarnings("unchecked")
  private void send(Map<String, Object> rule, String contentType, InputStream in)
      throws IOException {
    int status = (int) number(rule, "status", 200);
    byte[] body;
    if (rule.get("body_b64") instanceof String) {
      body = Base64.getDecoder().decode((String) rule.get("body_b64"));
    } else if (rule.get("body") instanceof String) {
      body = ((String) rule.get("body")).getBytes(StandardCharsets.UTF_8);
    } else if (rule.get("body_bytes") instanceof byte[]) {
      body = (byte[]) rule.get("body_bytes");
    } else {
      body = new byte[0];
    }
    String version = rule.get("version") instanceof String ? (String) rule.get("version")
                                                           : "HTTP/1.1";
    String reason = rule.get("reason") instanceof String ? (String) rule.get("reason")
                                                         : reasonOf(status);
    boolean chunked = Boolean.TRUE.equals(rule.get("chunked"));
    StringBuilder head = new StringBuilder();
    head.append(version).append(' ').append(status).append(' ').append(reason).append("\r\n");
    if (rule.get("content_type") instanceof String) {
      contentType = (String) rule.get("content_type");
    }
    if (status != 204 && status != 304) {
      head.append("Content-Type: ").append(contentType).append("\r\n");
    }
    if (chunked) {
      head.append("Transfer-Encoding: chunked\r\n");
    } else if (!Boolean.TRUE.equals(rule.get("no_content_length")) && status != 204) {
      head.append("Content-Length: ").append(body.length).append("\r\n");
    }
    head.append("Cache-Control: no-store\r\n");
    head.append("Connection: close\r\n");
    if (rule.get("headers") instanceof Map) {
      for (Map.Entry<String, Object> h : ((Map<String, Object>) rule.get("headers")).entrySet()) {
        head.append(h.getKey()).append(": ").append(String.valueOf(h.getValue())).append("\r\n");
      }
    }
    head.append("\r\n");

    ByteArrayOutputStream answer = new ByteArrayOutputStream();
    answer.writeBytes(head.toString().getBytes(StandardCharsets.UTF_8));
    if (chunked) {
      int size = (int) Math.max(1, number(rule, "chunk_size", Math.max(1, body.length)));
      for (int off = 0; off < body.length; off += size) {
        int n = Math.min(size, body.length - off);
        answer.writeBytes((Integer.toHexString(n) + "\r\n").getBytes(StandardCharsets.US_ASCII));
        answer.write(body, off, n);
        answer.writeBytes("\r\n".getBytes(StandardCharsets.US_ASCII));
      }
      answer.writeBytes("0\r\n\r\n".getBytes(StandardCharsets.US_ASCII));
    } else {
      answer.writeBytes(body);
    }
    byte[] bytes = answer.toByteArray();

    OutputStream out = socket.getOutputStream();
    long trickleMs = number(rule, "trickle_ms", 0);
    long splitMs = number(rule, "split_ms", 0);
    if (trickleMs > 0) {
      int step = (int) Math.max(1, number(rule, "trickle_bytes", 1));
      for (int off = 0; off < bytes.length; off += step) {
        if (off > 0) {
          sleep(trickleMs);
        }
        out.write(bytes, off, Math.min(step, bytes.length - off));
        out.flush();
      }
    } else if (splitMs > 0) {
      int at = (int) Math.min(bytes.length, Math.max(1, number(rule, "split_at", 10)));
      out.write(bytes, 0, at);
      out.flush();
      sleep(splitMs);
      out.write(bytes, at, bytes.length - at);
    } else {
      out.write(bytes);
    }
    out.flush();
    // Half-close and let the peer finish: closing with unread input would send a reset that can
    // destroy the answer before the peer reads it.
    socket.shutdownOutput();
    if (in != null) {
      socket.setSoTimeout(1000);
      try {
        byte[] sink = new byte[4096];
        while (in.read(sink) >= 0) {
          // discard
        }
      } catch (IOException e) {
        // closing anyway
      }
    }
  }

  private static long number(Map<String, Object> rule, String key, long fallback) {
    Object v = rule.get(key);
    return v instanceof Number ? ((Number) v).longValue() : fallback;
  }

  private static void sleep(long ms) {
    if (ms <= 0) {
      return;
    }
    try {
      Thread.sleep(ms);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  private static String reasonOf(int status) {
    switch (status) {
      case 200:
        return "OK";
      case 204:
        return "No Content";
      case 302:
        return "Found";
      case 400:
        return "Bad Request";
      case 404:
        return "Not Found";
      case 411:
        return "Length Required";
      case 500:
        return "Internal Server Error";
      case 503:
        return "Service Unavailable";
      default:
        return "Status";
    }
  }
}
