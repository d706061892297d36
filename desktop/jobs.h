// The job threads of start, check and seal, and desktop notifications.
#pragma once

#include <string>

#include "opts.h"
#include "shell/shell.h"

namespace tirn::desktop {

void run_offload_job(shell::AppHandle app, std::string job, Opts opts);
void run_check_job(shell::AppHandle app, std::string job, std::string path);
void run_seal_job(shell::AppHandle app, std::string job, std::string path);

void show_notification(const shell::AppHandle& app, const std::string& title,
                       const std::string& body);

// The check's closing texts for N results of which k failed.
std::string check_title(std::size_t failed);
std::string check_message(std::size_t results, std::size_t failed);

}  // namespace tirn::desktop
