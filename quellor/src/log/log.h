// Diagnostic records of proxy resolution: three fixed targets, three levels, one replaceable sink.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quellor::log {

enum class Level : std::uint8_t { Debug, Info, Warning };

enum class Target : std::uint8_t { Resolver, Types, Wpad };

// "quellor::resolver", "quellor::types", "quellor::wpad".
std::string_view target_name(Target target);
// "DEBUG", "INFO", "WARN".
std::string_view level_name(Level level);

struct Record {
  Level level;
  Target target;
  std::string message;
  friend bool operator==(const Record&, const Record&) = default;
};

// Receives every record; may be called from any thread, several at once.
using Sink = std::function<void(const Record&)>;

// Hands one record to the current sink.
void write(Level level, Target target, std::string message);
inline void debug(Target target, std::string message) {
  write(Level::Debug, target, std::move(message));
}
inline void info(Target target, std::string message) {
  write(Level::Info, target, std::move(message));
}
inline void warning(Target target, std::string message) {
  write(Level::Warning, target, std::move(message));
}

// Replaces the sink and returns the one it replaces. An empty function stands for the standard
// sink, which writes info and warning records to standard error, one line each, and drops debug
// records.
Sink set_sink(Sink sink);

// Collects every record while it lives (the sink it replaced is put back at its end), so that a
// test can read what was logged.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  void clear();

 private:
  struct Shared {
    mutable std::mutex mutex;
    std::vector<Record> records;
  };
  std::shared_ptr<Shared> shared_;
  Sink previous_;
};

}  // namespace quellor::log
