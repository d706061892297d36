/*
 * Builds the application context on a thread with an 8 MiB stack, waits for it, then hands it to
 * the shell. Every failure ends the process through die.
 */
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <optional>

#include "app_context.h"
#include "fsio.h"

namespace tirn::config {

namespace {

struct Builder {
  std::optional<AppContext> context;
};

void* app_context_thread(void* arg) {
  auto* b = static_cast<Builder*>(arg);
  pthread_setname_np(pthread_self(), "gen-app-context");
  try {
    // Any exception leaves context empty, and run_app treats an empty context as failure after the
    // join.
    b->context = build_app_context(AssetTable::embedded());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "building the application context failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "building the application context failed\n");
  }
  return nullptr;
}

[[noreturn]] void die(const std::string& line) {
  std::fprintf(stderr, "%s\n", line.c_str());
  // _Exit skips exit-time flushing and atexit handlers, so every stdio stream is flushed here
  // first.
  std::fflush(nullptr);
  std::_Exit(101);
}

}  // namespace

int run_app() {
  keep_large_blocks_apart();
  Builder builder;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  if (int err = pthread_create(&thread, &attr, app_context_thread, &builder); err != 0) {
    die(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
  }
  pthread_attr_destroy(&attr);
  // After the join, the builder thread's write to context is visible here; the main thread does
  // nothing but wait.
  pthread_join(thread, nullptr);
  if (!builder.context) die("the generated application context failed during its creation");

  // The text run_shell returns becomes the fatal message.
  const std::string why = shell::run_shell(shell_config(std::move(*builder.context)));
  die("Tirn DIT failed to start: " + why);
}

}  // namespace tirn::config
