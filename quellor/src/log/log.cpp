// The record sink of proxy resolution and its standard-error default.
#include "log/log.h"

#include <memory>
#include <utility>

#include "common/stderr_line.h"

namespace quellor::log {

namespace {

// Writes one record as one line; control bytes in the message are escaped so that text taken
// from scripts or settings can never start a line of its own.
void standard_sink(const Record& record) {
  if (record.level == Level::Debug) {
    return;
  }
  std::string line;
  line.reserve(record.message.size() + 32);
  line.append(level_name(record.level));
  line.push_back(' ');
  line.append(target_name(record.target));
  line.append(": ");
  static constexpr char kHex[] = "0123456789abcdef";
  for (char c : record.message) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      line.append("\\x");
      line.push_back(kHex[byte >> 4]);
      line.push_back(kHex[byte & 0xf]);
    } else {
      line.push_back(c);
    }
  }
  common::write_stderr_line(line);
}

struct SinkSlot {
  std::mutex mutex;
  std::shared_ptr<const Sink> sink;  // empty: the standard sink
};

SinkSlot& slot() {
  static SinkSlot instance;
  return instance;
}

}  // namespace

std::string_view target_name(Target target) {
  switch (target) {
    case Target::Resolver:
      return "quellor::resolver";
    case Target::Types:
      return "quellor::types";
    case Target::Wpad:
      return "quellor::wpad";
  }
  return "quellor";
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warning:
      return "WARN";
  }
  return "LOG";
}

void write(Level level, Target target, std::string message) {
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(slot().mutex);
    sink = slot().sink;
  }
  const Record record{level, target, std::move(message)};
  // The sink runs outside the lock, so a sink may log or replace the sink itself.
  if (sink) {
    (*sink)(record);
  } else {
    standard_sink(record);
  }
}

Sink set_sink(Sink sink) {
  auto next = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::shared_ptr<const Sink> previous;
  {
    std::lock_guard lock(slot().mutex);
    previous = std::exchange(slot().sink, std::move(next));
  }
  return previous ? *previous : Sink{};
}

Capture::Capture() : shared_(std::make_shared<Shared>()) {
  previous_ = set_sink([shared = shared_](const Record& record) {
    std::lock_guard lock(shared->mutex);
    shared->records.push_back(record);
  });
}

Capture::~Capture() {
  set_sink(std::move(previous_));
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->records;
}

void Capture::clear() {
  std::lock_guard lock(shared_->mutex);
  shared_->records.clear();
}

}  // namespace quellor::log
