/*
 * Puts a logger with an in-memory sink in place of spdlog's default one, and puts the former
 * logger back on destruction. Messages enter through sink_it_, which base_sink calls with its
 * mutex held; lines() and clear() take the same mutex, so other threads may log while a test
 * reads. Readers work on a copy of the lines. Nested captures must end in reverse order, as each
 * restores the logger it found.
 */
#pragma once

// For tests: records what the default logger is given, at every level, while an object of
// LogCapture lives.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace kavri::test_util {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    // A new spdlog logger starts at info, which would drop the debug and trace messages.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const { return sink_->lines(); }
  bool has(spdlog::level::level_enum level, const std::string& text) const {
    for (const auto& l : lines()) {
      if (l.level == level && l.text == text) return true;
    }
    return false;
  }
  // Lines at `level` or above.
  size_t count_from(spdlog::level::level_enum level) const {
    size_t n = 0;
    for (const auto& l : lines()) n += l.level >= level ? 1 : 0;
    return n;
  }
  void clear() { sink_->clear(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogLine> lines() {
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // The payload is only a view of the caller's buffer, so the text is copied. It is the bare
      // message, without the time and level a pattern would add.
      lines_.push_back(LogLine{msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<LogLine> lines_;  // guarded by the sink's mutex_
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace kavri::test_util
