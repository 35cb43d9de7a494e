#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace kav {

// Every panic is fatal: the installed hook writes the panic report, then the
// process aborts. Nothing catches a panic.
//
// The description passed to the hook reads "panicked at FILE:LINE:COLUMN", and when
// there is a message, ":\n" and the message.
using PanicHook = std::function<void(std::string_view description)>;

// Installs the process-wide hook and answers the one it replaces. The default hook
// writes the standard report to standard error.
PanicHook set_panic_hook(PanicHook hook);

// The standard report: "thread '{name}' panicked at ..." on standard error.
void default_panic_hook(std::string_view description);

std::string panic_description(std::string_view message, const std::source_location& where);

[[noreturn]] void panic(std::string_view message,
                        const std::source_location& where = std::source_location::current());

// The panic message for an exception that escaped a task or a thread.
std::string describe_exception(const std::exception_ptr& error);

// std::terminate (an uncaught exception anywhere) becomes a panic.
void install_terminate_panic();

}  // namespace kav
