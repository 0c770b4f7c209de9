// orvanta_cli: one archive request per process (see run.h).
#include <string>
#include <vector>

#include "bin/orvanta_cli/run.h"
#include "codecs/format_catalogue.h"
#include "observe/diagnostic_timing.h"
#include "observe/observer_state.h"
#include "platform/console.h"

int main(int argc, char** argv) {
  // A closed standard output, and a write past the file-size limit, must give a write error, not
  // end the process.
  orvanta::platform::ignore_broken_pipe();
  orvanta::platform::ignore_file_size_limit();
  orvanta::observe::set_format_label_checker(&orvanta::parse_format_label);
  orvanta::observe::init_diagnostic_timing();
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const int code = orvanta::cli::run(args);
  orvanta::observe::flush_timing_at_exit();
  return code & 0xFF;
}
