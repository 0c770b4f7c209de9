// One request of orvanta_cli, from its arguments to its exit code (0 succeeded or the action list
// printed, 1 failed or refused, 2 cancelled).
//
// `run` takes the console control events on a thread of its own for its whole duration (each one
// cancels the current task, if any), reads the current folder, parses the arguments, then prints
// the action list, or reads the password line when asked and hands the request to the facade, and
// prints the receipt or the error. An internal fault anywhere inside it is printed as the
// command-line error "cli.internal_panic" (as JSON when any argument is exactly --json).
#pragma once

#include <expected>
#include <span>
#include <string>

#include "platform/secret_buffer.h"

namespace orvanta::cli {

int run(std::span<const std::string> args);

// Reads one line from `fd` byte by byte, with the terminal's echo off when `fd` is one: up to and
// including the first LF, or to the end of input. The line end (CR LF or LF) is removed; a lone CR
// stays. Fails on a read error and on bytes that are not UTF-8. Every buffer that held the bytes
// is wiped; nothing after the line is consumed. Reading stops one byte past the longest password
// the store accepts (kMaxSecretBytes): such a line is returned cut there, valid UTF-8 but for a
// last character the cut may split, for the facade to refuse as over-long as it refuses the whole
// line; the rest of the line stays unread.
struct PasswordReadFailure {};
std::expected<platform::SecretBuffer, PasswordReadFailure> read_password_line(int fd);

}  // namespace orvanta::cli
