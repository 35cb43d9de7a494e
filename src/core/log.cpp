/*
 * Keeps one logger per target in a process-wide map and gives each the same sinks. A lookup
 * creates the missing logger and configures it from the current sinks and level function;
 * installing new ones stores them first and then reconfigures the loggers already handed out. One
 * mutex guards the map, the sinks and the level function, and level_for runs while it is held, so
 * it must not call back into get.
 */
#include "core/log.h"

#include <map>
#include <mutex>
#include <new>
#include <string>

#include <spdlog/sinks/sink.h>

namespace kav::log {

namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  std::vector<spdlog::sink_ptr> sinks;
  LevelForTarget level_for;
};

// Threads may still log while the process exits, so the registry is never
// destroyed: its storage outlives every static destructor.
Registry& registry() {
  alignas(Registry) static unsigned char storage[sizeof(Registry)];
  static Registry* r = ::new (storage) Registry();
  return *r;
}

void apply(Registry& r, spdlog::logger& logger) {
  logger.sinks() = r.sinks;
  // Until install_sinks has run, level_for is empty and the logger stays at info.
  logger.set_level(r.level_for ? r.level_for(logger.name()) : spdlog::level::info);
  // trace is the lowest level, so each message that gets through is flushed at once.
  logger.flush_on(spdlog::level::trace);
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target));
  apply(r, *logger);
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void install_sinks(std::vector<spdlog::sink_ptr> sinks, LevelForTarget level_for) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.sinks = std::move(sinks);
  r.level_for = std::move(level_for);
  for (auto& [name, logger] : r.loggers) apply(r, *logger);
}

void flush_all() {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  for (auto& sink : r.sinks) sink->flush();
}

std::string with_fields(std::string_view message, std::initializer_list<Field> fields) {
  std::string out(message);
  for (const Field& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += f.value;
  }
  return out;
}

}  // namespace kav::log
