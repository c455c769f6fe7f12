// SPDX-License-Identifier: BSD-2-Clause
// veskuser-demo's scratch files, the user's file, and the signals that
// stop a run.
//
// The scratch directory is removed however the run ends, but for SIGKILL
// and signals not caught here: a stop signal only asks the run to stop,
// so that it can stop the kernel and remove its files.  The user's file
// is opened without blocking and used only if it is a regular file or
// /dev/null; one that cannot be used is one message on stderr, and
// status 2.

#include "demo.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace demo {
namespace {

// The signals that stop a run, and yet let it stop the kernel and remove
// its scratch files: a hangup and a closed pipe end it as ^C does.
constexpr struct {
	int sig;
	const char *name;
} stop_signals[] = {
	{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGPIPE, "SIGPIPE"},
	{SIGTERM, "SIGTERM"},
};

extern "C" void on_signal(int sig)
{
	stop_signal.store(sig);
	stopping.store(true);
}

[[noreturn]] void bad_file(const text &what)
{
	complain(what);
	std::exit(exit_usage);
}

}  // namespace

std::atomic<int> stop_signal{0};
std::atomic<bool> stopping{false};

void catch_signals()
{
	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	for (const auto &s : stop_signals)
		sigaction(s.sig, &sa, nullptr);
}

const char *signal_name(int sig)
{
	for (const auto &s : stop_signals)
		if (s.sig == sig)
			return s.name;
	return "a signal";
}

scratch::~scratch()
{
	if (!file.empty())
		unlink(file.c_str());
	if (!dir.empty())
		rmdir(dir.c_str());
}

// The user's file: opened without blocking (a FIFO would hang a blocking
// open), and refused unless it is a regular file or /dev/null.
void open_user_file(const char *name, io_setup &io)
{
	if (*name == '\0')
		bad_file(text() << "'' is not a file name");
	const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		bad_file(text() << "cannot open" << quoted(name) + ":"
				<< std::strerror(errno));
	struct stat st, null_st;
	if (fstat(fd, &st) != 0)
		bad_file(text() << "cannot examine" << quoted(name) + ":"
				<< std::strerror(errno));
	const bool dev_null = S_ISCHR(st.st_mode) &&
			      stat("/dev/null", &null_st) == 0 &&
			      st.st_rdev == null_st.st_rdev;
	if (S_ISDIR(st.st_mode))
		bad_file(text() << quoted(name) << "is a directory, not a regular file");
	if (!S_ISREG(st.st_mode) && !dev_null)
		bad_file(text() << quoted(name) << "is not a regular file");
	char probe[1];
	if (pread(fd, probe, sizeof probe, 0) < 0)
		bad_file(text() << "cannot read" << quoted(name) + ":"
				<< std::strerror(errno));
	io.fd = fd;
	io.name = name;
	io.size = S_ISREG(st.st_mode) ? st.st_size : 0;
}

// A scratch directory with a path in it that never exists, and the data
// file if the user gave none.
bool make_scratch(scratch &s, io_setup &io)
{
	const char *tmp = std::getenv("TMPDIR");
	if (tmp == nullptr || *tmp == '\0')
		tmp = "/tmp";
	std::string templ = std::string(tmp) + "/veskuser-demo.XXXXXX";
	if (mkdtemp(templ.data()) == nullptr) {
		complain(text() << "cannot make a scratch directory in"
				<< std::string(tmp) + ":" << std::strerror(errno));
		return false;
	}
	s.dir = templ;
	io.missing = s.dir + "/missing";
	if (io.fd >= 0)
		return true;

	s.file = s.dir + "/sample.txt";
	FILE *f = std::fopen(s.file.c_str(), "w");
	bool ok = f != nullptr;
	for (int i = 0; ok && i < 32; i++)
		ok = std::fprintf(f, "line %2d: written by the host, read "
				  "outside the kernel\n", i) > 0;
	if (f != nullptr && std::fclose(f) != 0)
		ok = false;
	io.fd = ok ? open(s.file.c_str(), O_RDONLY | O_CLOEXEC) : -1;
	struct stat st;
	if (io.fd < 0 || fstat(io.fd, &st) != 0) {
		complain(text() << "cannot write a scratch file in"
				<< std::string(tmp) + ":" << std::strerror(errno));
		return false;
	}
	io.size = st.st_size;
	return true;
}

}  // namespace demo
