/*
 * Assembles the application context from build settings and the asset table on a separate thread.
 * The starting thread passes a Job to runJob, which stores either the context or an error text,
 * and reads it only after the join, so the Job needs no lock. A thread that cannot start or a
 * failed build ends the process.
 */
#include "app/context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>

#include "gym/build_settings.hpp"

namespace gym::host {

namespace {
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

bool contextFailureForced() {
#if defined(GYM_HOST_FORCE_CONTEXT_FAILURE)
  return true;
#else
  return GYM_TEST_FORCE_CONTEXT_FAILURE != 0;
#endif
}

// Lives on the stack of buildContextOrExit, which stays in place until the join.
struct Job {
  const AssetTable* assets;
  std::optional<Context> result;
  std::string error;
};

void* runJob(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // An exception leaving a thread's start function would terminate the process before the error
  // line could be printed.
  try {
    job->result = buildContext(*job->assets);
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}
}  // namespace

Context buildContext(const AssetTable& assets) {
  if (contextFailureForced()) throw std::runtime_error("context failure forced by the test build");
  if (!assets.find("/index.html")) throw std::runtime_error("the asset table has no /index.html");
  Context c;
  c.productName = settings::kProductName;
  c.version = settings::kVersion;
  c.identifier = settings::kIdentifier;
  c.packageName = settings::kPackageName;
  c.description = settings::kPackageDescription;
  c.deepLinkScheme = settings::kIdentifier;
  c.updateEndpoint = settings::kUpdateEndpoint;
  c.updatePublicKey = settings::kUpdatePublicKey;
  c.window.title = settings::kProductName;
  // Only the address is kept, so the table must outlive the context.
  c.assets = &assets;
  return c;
}

Context buildContextOrExit(const AssetTable& assets) {
  Job job{&assets, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runJob, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error code instead of setting errno.
    std::fprintf(stderr, "fatal: unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::fflush(stderr);
    std::_Exit(101);
  }
  pthread_setname_np(thread, "gym-context");
  pthread_join(thread, nullptr);
  // The missing result marks the failure, not the text, which could be empty.
  if (!job.result) {
    for (char& ch : job.error)
      if (ch == '\n' || ch == '\r') ch = ' ';
    std::fprintf(stderr, "error: the generated application context failed during creation: %s\n", job.error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return std::move(*job.result);
}

}  // namespace gym::host
