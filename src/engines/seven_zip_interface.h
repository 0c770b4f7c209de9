// What the program hands to 7zz and what it relies on in return.
//
// 7zz is an outside program, found in the program's own folder or at its fixed path
// (engines/engine_paths.h). Every run gets an argument list beginning with "-y", standard output
// and standard error piped, and a standard input of its own (/dev/null, or a pipe that already
// holds the password). A password never goes on a command line: /proc/PID/cmdline is readable by
// every local user. 7zz reads it from standard input when it needs one ("a" is given an empty "-p"
// so that it asks).
//
// In return: exit codes 0 and 1 are success (1 with warnings), 2 and above failure; with "-bsp1"
// and "-bb1" standard output carries percentages ("45%") and one line "- name" for each processed
// item; with "-sccUTF-8" both streams are UTF-8. On Linux 7zz erases its progress display with
// backspaces, not carriage returns, and reports system errors as "errno=NN : text".
//
// Every command line that names an archive or inputs carries "-spd": without it 7zz expands '*'
// and '?' in the archive operand, the inputs and the selected names, in the file name and in any
// folder of the path, even after "--". With it each is that one item; a folder given as an input
// still brings its whole tree.
//
// List files are UTF-8 without byte-order mark, one name per line inside double quotes, each line
// ended by a line feed. 7zz trims the spaces and tabs at both ends of a line and then takes one
// pair of enclosing quotes away, so the quotes keep a name's own spaces (and a name's own quotes
// inside them). It ends a line at a carriage return as well, and refuses a line that is not
// UTF-8 ("Incorrect item in listfile"): a name holding a line feed or a carriage return, or one
// whose bytes are not UTF-8 (a path through a folder named in a legacy encoding), cannot stand in
// a list file, and a run naming one keeps its names on the command line.
#pragma once

#include <string>
#include <string_view>

#include "platform/utf8.h"

namespace orvanta::seven_zip {

// Command words.
inline constexpr std::string_view kList = "l";
inline constexpr std::string_view kTest = "t";
inline constexpr std::string_view kExtract = "x";
inline constexpr std::string_view kAdd = "a";

// Switches.
inline constexpr std::string_view kAssumeYes = "-y";
inline constexpr std::string_view kEndOfSwitches = "--";
inline constexpr std::string_view kTechnicalListing = "-slt";
inline constexpr std::string_view kBareListing = "-ba";
inline constexpr std::string_view kConsoleUtf8 = "-sccUTF-8";
inline constexpr std::string_view kListFileUtf8 = "-scsUTF-8";
inline constexpr std::string_view kProgressToStdout = "-bsp1";
inline constexpr std::string_view kItemLines = "-bb1";
inline constexpr std::string_view kOutputFolderPrefix = "-o";
inline constexpr std::string_view kOverwriteAll = "-aoa";
inline constexpr std::string_view kSkipExisting = "-aos";
inline constexpr std::string_view kRenameNew = "-aou";
inline constexpr std::string_view kFullPaths = "-spd";
inline constexpr std::string_view kPasswordPrefix = "-p";
inline constexpr std::string_view kCodePagePrefix = "-mcp=";
inline constexpr std::string_view kTypePrefix = "-t";
inline constexpr std::string_view kListFilePrefix = "@";

// Phrases of its output that mark password problems (matched exactly, case-sensitive).
inline constexpr std::string_view kWrongPassword = "Wrong password";
inline constexpr std::string_view kCannotOpenEncrypted = "Cannot open encrypted archive";
inline constexpr std::string_view kBreakSignaled = "Break signaled";
inline constexpr std::string_view kEnterPassword = "Enter password";

// Where a processed item's line begins.
inline constexpr std::string_view kItemLinePrefix = "- ";

// The list-file name patterns, "orvanta_sel_{pid}_{n}.txt" and "orvanta_cmp_{pid}_{n}.txt".
inline constexpr std::string_view kSelectionListPrefix = "orvanta_sel_";
inline constexpr std::string_view kCompressListPrefix = "orvanta_cmp_";

// Whether `name` can stand on a list-file line: it is UTF-8 and holds no line feed or carriage
// return.
inline bool fits_list_file_line(std::string_view name) {
  return name.find_first_of("\n\r") == std::string_view::npos && platform::is_valid_utf8(name);
}

// The list-file line of `name`: the name inside double quotes, then a line feed.
inline std::string list_file_line(std::string_view name) {
  std::string line;
  line.reserve(name.size() + 3);
  line += '"';
  line += name;
  line += "\"\n";
  return line;
}

}  // namespace orvanta::seven_zip
