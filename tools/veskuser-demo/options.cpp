// SPDX-License-Identifier: BSD-2-Clause
// veskuser-demo's options and usage.
//
// An option line is taken whole or refused: a usage error is one message on
// stderr that names what was wrong and ends in the hint, and exit status
// 2; --help wins over anything else before --.  Counts are digits only,
// in their range, and cannot overflow back into it.

#include "demo.h"

#include <vesk/vkref.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace demo {
namespace {

// Usage errors end with the hint; a file that cannot be used is no usage
// error (scratch.cpp says so), and --help would not help with it.
[[noreturn]] void bad_usage(text what)
{
	complain(what << std::string("(try --help)"));
	std::exit(exit_usage);
}

// Wrapped to the width of out's terminal, as every line the demo prints.
void usage(FILE *out)
{
	const int width = width_of(fileno(out));
	const std::string name(prog);
	std::string help;
	auto para = [&](const text &t, std::size_t indent) {
		help += t.lines(width, indent);
	};
	// An option beside its text where both fit well, else above it.
	auto option = [&](const char *term, const text &what) {
		std::string head = std::string("  ") + term;
		if (width >= 48) {
			head.resize(17, ' ');
			para(text(head) << what, 18);
		} else {
			help += head + "\n";
			para(text(std::string(5, ' ')) << what, 6);
		}
	};

	para(text("usage: " + name)
		 << std::string("[--threads N]") << std::string("[--cpus N]")
		 << std::string("[--iterations N]") << std::string("[--progress]")
		 << std::string("[FILE]"), 7);
	para(text("       " + name) << "-h | --help", 7);
	help += "\n";
	para(text() << "Runs the seven component calls on host threads against the"
		    << "reference kernel, checking each result, and prints what"
		    << "was done.", 0);
	help += "\n";
	option("--threads N", text() << "kernel-side threads, and as many host"
				     << "worker threads (1 to"
				     << grouped(max_threads) + "," << "default 4)");
	option("--cpus N", text() << "the kernel's virtual CPUs (1 to"
				  << grouped(VKREF_MAX_CPUS) + "," << "default 2)");
	option("--iterations N", text() << "round trips per thread (1 to"
					<< grouped(max_iterations) + ","
					<< "default 50,000)");
	option("--progress", text() << "show the progress bar even when standard"
				    << "error is not a terminal (on a terminal it"
				    << "is always shown)");
	option("FILE", text() << "a regular file (or /dev/null) that the"
			      << "kernel-side threads read while outside the"
			      << "kernel; default: one written to a scratch"
			      << "directory under $TMPDIR (/tmp), which is"
			      << "removed at the end (see below)");
	option("-h, --help", text() << "show this and exit");
	help += "\n";
	para(text() << "Values go as" << std::string("--threads 8") << "or"
		    << "--threads=8;" << std::string("--") << "ends the options.", 0);
	help += "\n";
	para(text(std::string("\"all checks held\"")) << "means: every round trip"
		 << "ran, every lock came back with its thread, every host error"
		 << "was translated as the kernel numbers it, every lwp was"
		 << "created, switched and released, the big kernel lock let no"
		 << "update through, no more threads were inside than CPUs, and"
		 << "the kernel reported no misuse and shut down cleanly.", 0);
	help += "\n";
	para(text(std::string("Exit status:")) << "0 all checks held; 1 a check"
		 << "failed, or the run could not be carried out; 2 a usage"
		 << "error, a file that cannot be used included; 128 + the signal"
		 << "when stopped by SIGHUP, SIGINT, SIGPIPE or SIGTERM (129, 130,"
		 << "141, 143). The scratch directory is removed in all these"
		 << "cases, but not when the program is killed (SIGKILL) or dies"
		 << "of another signal: then $TMPDIR/veskuser-demo.XXXXXX is left"
		 << "behind.", 0);
	std::fputs(help.c_str(), out);
}

// Digits only: no sign, no spaces, nothing after.  Past hi the digits are
// only checked, so that no number of them can overflow back into range.
long parse_count(const std::string &opt, const char *value, long lo, long hi)
{
	if (value == nullptr)
		bad_usage(text() << "option" << opt << "needs a value");
	bool digits = *value != '\0';
	long v = 0;
	for (const char *p = value; *p != '\0' && digits; p++) {
		if (*p < '0' || *p > '9')
			digits = false;
		else if (v <= hi)
			v = v * 10 + (*p - '0');
	}
	if (!digits || v < lo || v > hi)
		bad_usage(text() << opt << "wants" << grouped(lo) << "to"
				 << grouped(hi) + ", not" << quoted(value));
	return v;
}

bool is_help(const std::string &arg)
{
	return arg == "-h" || arg == "--help";
}

}  // namespace

options parse(int argc, char **argv)
{
	// Help wins over anything else on the line, before the options end.
	for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; i++)
		if (is_help(argv[i])) {
			usage(stdout);
			std::exit(exit_held);
		}

	options o;
	bool only_files = false;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
			if (o.file != nullptr)
				bad_usage(text() << "more than one file:"
						 << quoted(o.file) << "and"
						 << quoted(argv[i]));
			o.file = argv[i];
			continue;
		}
		if (arg == "--") {
			only_files = true;
			continue;
		}
		// --name=value or --name value
		const char *value = nullptr;
		bool inline_value = false;
		if (const auto eq = arg.find('='); eq != std::string::npos) {
			value = argv[i] + eq + 1;
			arg.resize(eq);
			inline_value = true;
		}
		if (is_help(arg) || arg == "--progress") {
			if (inline_value)
				bad_usage(text() << "option" << arg << "takes no value");
			o.progress = true;
			continue;
		}
		if (arg != "--threads" && arg != "--cpus" && arg != "--iterations")
			bad_usage(text() << "unknown option" << quoted(arg.c_str()));
		if (!inline_value && i + 1 < argc)
			value = argv[++i];
		if (arg == "--threads")
			o.threads = parse_count(arg, value, 1, max_threads);
		else if (arg == "--cpus")
			o.cpus = parse_count(arg, value, 1, VKREF_MAX_CPUS);
		else
			o.iterations = parse_count(arg, value, 1, max_iterations);
	}
	return o;
}

}  // namespace demo
