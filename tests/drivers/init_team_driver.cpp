// init-team for the end-to-end tests: the same flow, pickers, prompts, console
// output, configuration file and log lines as `stelvane init-team`, with the cloud
// services at the reference cloud named by STELVANE_TEST_CLOUD
// ("https://127.0.0.1:PORT") instead of the deployment's addresses, which a test
// cannot bind. STELVANE_TEST_CALLBACK_PORT moves the browser sign-in's loopback
// ports off the fixed 8085 so that tests can run side by side, and GitHub's poll
// pause is shortened to 50 ms (the reference cloud decides when a code is approved).
//
//   stelvane_init_team_driver [--no-browser] [--existing-org OID]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "cli/app.hpp"
#include "common/error.hpp"
#include "common/term.hpp"
#include "config/loader.hpp"
#include "logging/logging.hpp"
#include "team/init_team.hpp"

int main(int argc, char** argv) {
  using namespace stelvane;
  team::init_team::LoginArgs args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-browser") == 0) {
      args.no_browser = true;
    } else if (std::strcmp(argv[i], "--existing-org") == 0 && i + 1 < argc) {
      args.existing_org = argv[++i];
    } else {
      std::cerr << "usage: " << argv[0] << " [--no-browser] [--existing-org OID]\n";
      return 2;
    }
  }
  const char* cloud = std::getenv("STELVANE_TEST_CLOUD");
  if (cloud == nullptr) {
    std::cerr << "STELVANE_TEST_CLOUD is not set\n";
    return 2;
  }
  const std::string base = cloud;
  try {
    logging::init_logging("stelvane.log", false);
    // Loaded at the start of the run, as the program's front end does.
    const config::LoadedConfig loaded = config::LoadedConfig::load(config::ConfigFile::read());
    team::init_team::Context ctx = team::init_team::Context::deployment();
    ctx.in = ctx.auth.in = &std::cin;
    ctx.out = ctx.auth.out = &std::cout;
    ctx.color = ctx.auth.color = common::color_enabled(stdout);
    ctx.auth.identity_toolkit_url = base + "/identitytoolkit";
    ctx.auth.github_url = base + "/github";
    if (const char* port = std::getenv("STELVANE_TEST_CALLBACK_PORT")) ctx.auth.first_callback_port = std::atoi(port);
    ctx.auth.sleep = [](std::chrono::seconds) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    ctx.endpoints = {base + "/api/v1", base, base + "/signUpStelvane"};
    ctx.web_app_url = base + "/app";
    team::init_team::init_team(args, loaded, ctx);
  } catch (const Error& e) {
    std::fflush(stdout);
    std::cerr << cli::format_error_report(e);
    return 1;
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::cerr << cli::format_error_report(Error(e.what()));
    return 1;
  }
  return 0;
}
