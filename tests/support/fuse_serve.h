// Serves a FUSE layer of the tests on a mount point until it is unmounted.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 312
#endif
#include <fuse.h>

#include <string>

namespace test_fuse {

// Mounts `ops` at `mount_point` under the file-system name `options`
// ("fsname=...,subtype=...") and answers calls until the layer is
// unmounted. Returns the process's exit status.
inline int serve(const char* program, const fuse_operations& ops, const std::string& options,
                 const std::string& mount_point) {
  fuse_args args = FUSE_ARGS_INIT(0, nullptr);
  fuse_opt_add_arg(&args, program);
  fuse_opt_add_arg(&args, "-o");
  fuse_opt_add_arg(&args, options.c_str());
  fuse* f = fuse_new(&args, &ops, sizeof ops, nullptr);
  fuse_opt_free_args(&args);
  if (!f) return 1;
  if (fuse_mount(f, mount_point.c_str()) != 0) {
    fuse_destroy(f);
    return 1;
  }
  fuse_set_signal_handlers(fuse_get_session(f));
  // Hung calls each hold a thread; plenty are allowed, so that the calls
  // that still answer find one.
  fuse_loop_config* loop = fuse_loop_cfg_create();
  fuse_loop_cfg_set_max_threads(loop, 1000);
  int rc = fuse_loop_mt(f, loop);
  fuse_loop_cfg_destroy(loop);
  fuse_remove_signal_handlers(fuse_get_session(f));
  fuse_unmount(f);
  fuse_destroy(f);
  return rc == 0 ? 0 : 1;
}

}  // namespace test_fuse
