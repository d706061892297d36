/*
 * Process entry point: run_app's return value becomes the exit status.
 */
#include "app_context.h"

int main() { return tirn::config::run_app(); }
