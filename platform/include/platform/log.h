#pragma once
// The unified system log: short fixed messages with a subsystem, a category and a level, sent
// to syslog. Tests capture the messages instead (platform/testing.h).
#include <string>
#include <string_view>

namespace platform::log {

enum class Level { debug, info, notice, error, fault };  // notice is the "default" level

class Logger {
 public:
  Logger(std::string subsystem, std::string category);
  void write(Level level, std::string_view message) const;
  void debug(std::string_view message) const { write(Level::debug, message); }
  void info(std::string_view message) const { write(Level::info, message); }
  void notice(std::string_view message) const { write(Level::notice, message); }
  void error(std::string_view message) const { write(Level::error, message); }
  void fault(std::string_view message) const { write(Level::fault, message); }
  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }

 private:
  std::string subsystem_;
  std::string category_;
};

struct Record {
  std::string subsystem;
  std::string category;
  Level level;
  std::string message;
  bool operator==(const Record&) const = default;
};

}  // namespace platform::log
