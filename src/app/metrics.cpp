/*
 * Turns a MetricsSnapshot into Prometheus text-format series that all carry one instance label,
 * works out that instance name from an environment value or the working folder, and writes the
 * text to its path through a temporary file and a rename. RenderMetrics escapes the instance once
 * and reuses the label for every series. WriteFileAtomically returns false and, when asked,
 * describes the step and path that failed.
 */
#include "app/metrics.h"

#include <cstdio>

#include "base/durable_file.h"

namespace drv {
namespace {

// Label values escape backslash, double quote and line feed.
std::string EscapeLabel(const std::string& value) {
  // Only these three characters change; every other byte, UTF-8 included, is copied as it stands,
  // so a"b becomes a\"b.
  std::string out;
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Always three decimals: an age of 2.5 s renders as 2.500; snprintf cuts a longer text to the
// buffer.
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

}  // namespace

std::string RenderMetrics(const MetricsSnapshot& s, const std::string& instance) {
  // Built once with its trailing space, so each sample line reads name{instance="x"} value.
  const std::string label = "{instance=\"" + EscapeLabel(instance) + "\"} ";
  std::string out;
  // Each series appends its HELP line, its TYPE line and one sample line, in that order.
  const auto series = [&](const char* name, const char* type, const char* help, const std::string& value) {
    out += std::string("# HELP ") + name + " " + help + "\n";
    out += std::string("# TYPE ") + name + " " + type + "\n";
    out += std::string(name) + label + value + "\n";
  };
  const auto flag = [](bool on) { return std::string(on ? "1" : "0"); };
  series("drvlarna_server_connected", "gauge", "1 while the connection to the message server is up.",
         flag(s.server_connected));
  series("drvlarna_station_link_ok", "gauge", "1 while the receiver has sent data within Attention.",
         flag(s.station_link_ok));
  series("drvlarna_port_open", "gauge", "1 while the serial port to the receiver is open.", flag(s.port_open));
  series("drvlarna_spool_files", "gauge", "Spool files waiting to be sent.", std::to_string(s.spool_files));
  series("drvlarna_spool_oldest_age_seconds", "gauge",
         "Age of the oldest waiting spool file from its modification time; 0 without files.",
         Number(s.spool_oldest_age_seconds));
  series("drvlarna_held_in_memory", "gauge", "Records held in memory, not yet answered by the server.",
         std::to_string(s.held_in_memory));
  series("drvlarna_spool_set_aside_files", "gauge", "Spool files set aside as .bad, waiting for the operator.",
         std::to_string(s.spool_set_aside));
  series("drvlarna_lines_received_total", "counter", "Event lines received from the receiver.",
         std::to_string(s.lines_received));
  series("drvlarna_events_sent_total", "counter", "Events answered by the server, live and replayed.",
         std::to_string(s.events_sent));
  series("drvlarna_events_spooled_total", "counter", "Event records written to spool files.",
         std::to_string(s.events_spooled));
  series("drvlarna_link_states_spooled_total", "counter", "Station-link records written to spool files.",
         std::to_string(s.link_states_spooled));
  series("drvlarna_connection_attempts_total", "counter",
         "Attempts to connect to the message server, the first and the failed ones included.",
         std::to_string(s.connection_attempts));
  // The first successful connection is no reconnect, so one is subtracted: 3 connections made give
  // 2 reconnects. The guard keeps the unsigned value from wrapping when none was made.
  series("drvlarna_reconnects_total", "counter", "Successful connections to the message server after the first.",
         std::to_string(s.connections_made > 0 ? s.connections_made - 1 : 0));
  return out;
}

std::string MetricsInstance(const char* instance_env, const std::string& work_dir) {
  // A null or empty environment value falls back to the folder.
  if (instance_env != nullptr && *instance_env != '\0') return instance_env;
  std::string dir = work_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const auto slash = dir.rfind('/');
  std::string name = slash == std::string::npos ? dir : dir.substr(slash + 1);
  return name.empty() ? std::string("drvlarna") : name;
}

bool WriteFileAtomically(FileSystem& files, const std::string& path, const std::string& text, std::string* error) {
  // The temporary file is the target's name plus .tmp, in the same folder, and a leftover from an
  // earlier run is simply written over.
  const std::string temp = path + ".tmp";
  // Rewritten every interval and read by a scraper: a reader needs a whole file, not a synced one.
  const durable::WriteResult written = durable::WriteFile(files, temp, text, {.sync = false});
  if (!written) {
    if (error != nullptr) {
      *error = std::string(durable::StepName(written.failed_at)) + " " + temp + ": " + written.error.message();
    }
    return false;
  }
  if (const std::error_code moved = files.Replace(temp, path)) {
    // After a failed replace the temporary file is removed, so no .tmp lingers beside the metrics
    // file.
    files.Remove(temp);
    if (error != nullptr) *error = "rename to " + path + ": " + moved.message();
    return false;
  }
  return true;
}

}  // namespace drv
