/*
 * Turns one status answer into rows in tree order, then prints them as a fixed-width table or as
 * JSON. Reading fills the rows, drops duplicates, sorts them and, given the sample before, derives
 * rates; both printers take the rows as they are. The table relies on that order for its tree
 * shape, and both printers take a negative rate as unknown. Nothing is kept between calls, so the
 * caller holds the last sample and passes it in again.
 */
#include "knTopView.h"

#include <KNStatusListener.h>
#include <KelpnetDefs.h>

#include <algorithm>
#include <cstdio>

namespace {

// A counter that is absent or negative reads as 0, so a bad value cannot turn into a huge unsigned
// one.
uint64 Count(const BMessage& stats, const char* name) {
  int64 value = 0;
  return stats.FindInt64(name, &value) == B_OK && value > 0 ? uint64(value) : 0;
}

const char* EncodingName(int32 code) {
  switch (code) {
    case KN_ENCODING_NONE:
      return "none";
    case KN_ENCODING_BATCH:
      return "batch";
    case KN_ENCODING_ZLIBLIGHT:
      return "zlib-light";
    case KN_ENCODING_ZLIBMEDIUM:
      return "zlib-medium";
    case KN_ENCODING_ZLIBHEAVY:
      return "zlib-heavy";
    default:
      return "?";
  }
}

// Paths in tree order: a node right after its parent, siblings by name.
bool TreeOrder(const knTopNode& a, const knTopNode& b) {
  // Plain string order would put "/a-b" between "/a" and "/a/b", because '-' sorts before '/'.
  // Ranking '/' below every other character keeps "/a/b" right after its parent.
  return std::lexicographical_compare(a.path.begin(), a.path.end(), b.path.begin(), b.path.end(),
                                      [](char x, char y) {
                                        // Two slashes must compare as equal, or std::sort would
                                        // get an inconsistent order.
                                        if (x == '/') return y != '/';
                                        if (y == '/') return false;
                                        return x < y;
                                      });
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += char(c);
    }
  }
  return out + "\"";
}

// An unknown rate becomes null, which scripts can tell from a true 0.0.
std::string JsonRate(double rate) {
  if (rate < 0) return "null";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", rate);
  return text;
}

std::string Rate(double rate) {
  if (rate < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", rate);
  return text;
}

}  // namespace

// Works in two passes: first every reply becomes a row, then rows are matched by path with the
// previous sample to get rates.
knTopSample knReadTopSample(const BMessage& answer, bigtime_t taken, const knTopSample* previous) {
  knTopSample sample;
  sample.taken = taken;
  answer.FindBool(KN_NAME_STATS_COMPLETE, &sample.complete);
  BMessage reply;
  for (int32 i = 0; answer.FindMessage(KN_NAME_STATS_NODES, i, &reply) == B_OK; i++) {
    knTopNode node;
    BMessage stats;
    const char* text;
    if (reply.FindMessage(KN_NAME_STATS, &stats) == B_OK) {
      node.hasStats = true;
      if (stats.FindString(KN_NAME_PATH, &text) == B_OK) node.path = text;
      if (stats.FindString(KN_NAME_HOSTNAME, &text) == B_OK) node.host = text;
      stats.FindInt32(KN_NAME_STATS_PID, &node.pid);
      stats.FindInt32(KN_NAME_TRANSMISSIONENCODING, &node.encoding);
      node.in = Count(stats, KN_NAME_STATS_IN);
      node.out = Count(stats, KN_NAME_STATS_OUT);
      node.failures = Count(stats, KN_NAME_STATS_FAILURES);
      node.drops = Count(stats, KN_NAME_STATS_DROPS);
      node.queue = Count(stats, KN_NAME_STATS_QUEUE);
      node.queueHigh = Count(stats, KN_NAME_STATS_QUEUEHIGH);
      BMessage worker;
      for (int32 w = 0; stats.FindMessage(KN_NAME_STATS_WORKERS, w, &worker) == B_OK; w++)
        if (worker.FindString(KN_NAME_NODENAME, &text) == B_OK) node.workers.push_back(text);
    }
    // A reply without a path in its counters is named by its sender instead.
    if (node.path.empty() && reply.FindString(KN_NAME_FROM, &text) == B_OK) node.path = text;
    // The path is the key for duplicates, sorting and rates, so a row without one is left out.
    if (node.path.empty()) continue;
    // A node reached twice (through a link as well) is shown once.
    auto same = [&node](const knTopNode& other) { return other.path == node.path; };
    // The first reply for a path wins; later ones are ignored.
    if (std::any_of(sample.nodes.begin(), sample.nodes.end(), same)) continue;
    sample.nodes.push_back(node);
  }
  std::sort(sample.nodes.begin(), sample.nodes.end(), TreeOrder);
  // With no earlier sample, or no time passed, the rates stay at -1; this also keeps the division
  // below from dividing by zero.
  if (previous == nullptr || taken <= previous->taken) return sample;
  // Microseconds to seconds: counters going from 1000 to 1500 in 2000000 µs give 500 / 2.0, or 250
  // a second.
  const double seconds = double(taken - previous->taken) / 1e6;
  for (knTopNode& node : sample.nodes) {
    for (const knTopNode& before : previous->nodes) {
      if (before.path != node.path || !node.hasStats || !before.hasStats) continue;
      // A new pid or a smaller counter means the counts do not continue the old ones, and the
      // unsigned subtraction would wrap. Paths are unique, so no other row can match.
      if (node.pid != before.pid || node.in < before.in || node.out < before.out) break;
      node.inRate = double(node.in - before.in) / seconds;
      node.outRate = double(node.out - before.out) / seconds;
    }
  }
  return sample;
}

std::string knTopTable(const knTopSample& sample) {
  std::string out;
  char line[512];
  // The column widths here must match those of the row format below.
  std::snprintf(line, sizeof line, "%-24s %-24s %-28s %6s %8s %8s %6s %6s %s\n", "PATH", "HOST:PID",
                "WORKERS", "QUEUE", "IN/S", "OUT/S", "FAIL", "DROPS", "ENCODING");
  out += line;
  for (const knTopNode& node : sample.nodes) {
    // Depth is the number of slashes, with the root at 0: "/a/b" has two, so "b" is indented by
    // four spaces.
    const size_t depth =
        node.path == "/" ? 0 : size_t(std::count(node.path.begin(), node.path.end(), '/'));
    const size_t slash = node.path.rfind('/');
    // Without a slash, rfind gives npos and slash + 1 wraps to 0, so the whole path is shown.
    const std::string name =
        std::string(depth * 2, ' ') + (node.path == "/" ? "/" : node.path.substr(slash + 1));
    if (!node.hasStats) {
      std::snprintf(line, sizeof line, "%-24s no stats\n", name.c_str());
      out += line;
      continue;
    }
    std::string workers;
    for (const std::string& worker : node.workers) workers += (workers.empty() ? "" : ",") + worker;
    if (workers.empty()) workers = "-";
    const std::string where = node.host + ":" + std::to_string(node.pid);
    // The casts match %llu, as uint64 may be a different type of the same width on some platforms.
    std::snprintf(line, sizeof line, "%-24s %-24s %-28s %6llu %8s %8s %6llu %6llu %s\n",
                  name.c_str(), where.c_str(), workers.c_str(),
                  static_cast<unsigned long long>(node.queue), Rate(node.inRate).c_str(),
                  Rate(node.outRate).c_str(), static_cast<unsigned long long>(node.failures),
                  static_cast<unsigned long long>(node.drops), EncodingName(node.encoding));
    out += line;
  }
  if (!sample.complete) out += "(not every node answered in time)\n";
  return out;
}

std::string knTopJson(const knTopSample& sample) {
  std::string out = "{\"nodes\": [";
  // Decides the separators: a comma goes before each object but the first, so none trails.
  bool first = true;
  for (const knTopNode& node : sample.nodes) {
    out += first ? "\n  {" : ",\n  {";
    first = false;
    out += "\"path\": " + JsonString(node.path) + ", \"stats\": ";
    // A node without counters ends after "stats": false, so readers must check that key before
    // using the others.
    if (!node.hasStats) {
      out += "false}";
      continue;
    }
    out += "true, \"host\": " + JsonString(node.host) + ", \"pid\": " + std::to_string(node.pid) +
           ", \"workers\": [";
    for (size_t i = 0; i < node.workers.size(); i++)
      out += (i == 0 ? "" : ", ") + JsonString(node.workers[i]);
    out += "], \"in\": " + std::to_string(node.in) + ", \"out\": " + std::to_string(node.out) +
           ", \"in_rate\": " + JsonRate(node.inRate) + ", \"out_rate\": " + JsonRate(node.outRate) +
           ", \"queue\": " + std::to_string(node.queue) +
           ", \"queue_high\": " + std::to_string(node.queueHigh) +
           ", \"failures\": " + std::to_string(node.failures) +
           ", \"drops\": " + std::to_string(node.drops) +
           ", \"encoding\": " + JsonString(EncodingName(node.encoding)) + "}";
  }
  // With no nodes the brackets close at once, as []. The std::string is needed because two plain
  // literals cannot be joined with +.
  out += std::string(first ? "" : "\n") +
         "], \"complete\": " + (sample.complete ? "true" : "false") + "}\n";
  return out;
}
