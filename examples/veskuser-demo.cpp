// veskuser-demo: the component calls doing their real job on host threads,
// against the reference kernel.
//
// Kernel-side threads hold kernel locks, step out with
// veskuser_component_unschedule, do host I/O, translate a failing call's
// errno, and step back in with their locks.  Host worker threads take an
// lwp of their own, read it back, switch, and release it.

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "vkref.h"

namespace {

const char prog[] = "veskuser-demo";

struct options {
	long threads = 4;
	long cpus = 2;
	long iterations = 50000;
	const char *file = nullptr;
};

void usage(FILE *out)
{
	std::fprintf(out,
	    "usage: %s [--threads N] [--cpus N] [--iterations N] [FILE]\n"
	    "\n"
	    "Runs the component calls against the reference kernel.\n"
	    "  --threads N     kernel-side threads, and as many host worker\n"
	    "                  threads (1..256, default 4)\n"
	    "  --cpus N        the kernel's virtual CPUs (1..%d, default 2)\n"
	    "  --iterations N  round trips per thread (1..100000000,\n"
	    "                  default 50000)\n"
	    "  FILE            read by the kernel-side threads while outside\n"
	    "                  the kernel (default: a file written to a\n"
	    "                  temporary directory)\n",
	    prog, VKREF_MAX_CPUS);
}

[[noreturn]] void bad_usage(const std::string &what)
{
	std::fprintf(stderr, "%s: %s (try --help)\n", prog, what.c_str());
	std::exit(2);
}

long parse_count(const char *opt, const char *text, long lo, long hi)
{
	if (text == nullptr)
		bad_usage(std::string("option ") + opt + " needs a value");
	errno = 0;
	char *end = nullptr;
	const long v = std::strtol(text, &end, 10);
	if (end == text || *end != '\0' || errno == ERANGE || v < lo || v > hi)
		bad_usage(std::string("bad value '") + text + "' for " + opt +
			  " (want " + std::to_string(lo) + ".." +
			  std::to_string(hi) + ")");
	return v;
}

options parse(int argc, char **argv)
{
	options o;
	bool only_files = false;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		if (only_files || arg.empty() || arg[0] != '-' || arg == "-") {
			if (o.file != nullptr)
				bad_usage("more than one file: '" + arg + "'");
			o.file = argv[i];
			continue;
		}
		if (arg == "--") {
			only_files = true;
			continue;
		}
		if (arg == "--help" || arg == "-h") {
			usage(stdout);
			std::exit(0);
		}
		// --name=value or --name value
		const char *value = nullptr;
		if (const auto eq = arg.find('='); eq != std::string::npos) {
			value = argv[i] + eq + 1;
			arg.resize(eq);
		} else if (i + 1 < argc) {
			value = argv[++i];
		}
		if (arg == "--threads")
			o.threads = parse_count("--threads", value, 1, 256);
		else if (arg == "--cpus")
			o.cpus = parse_count("--cpus", value, 1, VKREF_MAX_CPUS);
		else if (arg == "--iterations")
			o.iterations = parse_count("--iterations", value, 1,
						   100000000);
		else
			bad_usage("unknown option '" + arg + "'");
	}
	return o;
}

std::atomic<long> faults_seen;

void report_fault(const char *entry, const char *fault)
{
	std::fprintf(stderr, "%s: kernel fault: %s: %s\n", prog, entry, fault);
	faults_seen++;
}

// What every thread reports back; each thread writes only its own.
struct tally {
	long handoffs = 0;
	long locks_carried = 0;
	long reads = 0;
	long translated = 0;
	long lwps = 0;
	long failures = 0;
	std::string first_failure;

	void fail(const char *what)
	{
		if (failures++ == 0)
			first_failure = what;
	}
};

// Shared by the kernel-side threads; touched only under the big lock.
long locked_counter;

struct io_setup {
	std::string file;
	std::string missing;
	ssize_t file_bytes = 0;
};

void kernel_side(int id, long iterations, const io_setup &io, tally &t)
{
	const int want = 1 + id % 3;  // locks held across each hand-off
	const int fd = open(io.file.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		t.fail("cannot open the data file");
		return;
	}
	char buf[4096];

	vkref_enter();
	for (int i = 0; i < want; i++)
		vkref_lock();
	for (long i = 0; i < iterations; i++) {
		locked_counter++;

		void *cookie = veskuser_component_unschedule();
		// Outside: the thread holds nothing, and does host work.
		if (vkref_lock_holds() != 0)
			t.fail("locks held outside the kernel");
		if (pread(fd, buf, sizeof buf, 0) != io.file_bytes)
			t.fail("short read of the data file");
		t.reads++;
		int kerr = 0;
		if (i % 1000 == 0) {
			if (open(io.missing.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ||
			    errno != ENOENT)
				t.fail("opening a missing path did not fail");
			kerr = veskuser_component_errtrans(errno);
			if (kerr != VESK_ENOENT)
				t.fail("ENOENT translated wrongly");
			t.translated++;
		}
		veskuser_component_schedule(cookie);

		if (kerr != 0 && errno != ENOENT)
			t.fail("stepping back in changed errno");
		if (vkref_lock_holds() != want)
			t.fail("lock count changed across the hand-off");
		t.handoffs++;
		t.locks_carried += want;
	}
	for (int i = 0; i < want; i++)
		vkref_unlock();
	vkref_exit();
	close(fd);
}

void host_worker(long iterations, tally &t)
{
	for (long i = 0; i < iterations; i++) {
		veskuser_component_kthread();
		struct lwp *l = veskuser_component_curlwp();
		if (l == nullptr)
			t.fail("no lwp after veskuser_component_kthread");
		veskuser_component_switchlwp(nullptr);
		if (veskuser_component_curlwp() != nullptr)
			t.fail("switching to no lwp did not take");
		veskuser_component_switchlwp(l);
		if (veskuser_component_curlwp() != l)
			t.fail("switching back did not take");
		veskuser_component_kthread_release();
		if (veskuser_component_curlwp() != nullptr)
			t.fail("lwp still current after release");
		t.lwps++;
	}
}

// A scratch directory with a data file, and a path in it that never exists.
bool make_scratch(const options &o, std::string &dir, io_setup &io)
{
	const char *tmp = std::getenv("TMPDIR");
	std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") +
			    "/veskuser-demo.XXXXXX";
	if (mkdtemp(templ.data()) == nullptr) {
		std::fprintf(stderr, "%s: cannot make a temporary directory "
			     "in %s: %s\n", prog, tmp && *tmp ? tmp : "/tmp",
			     std::strerror(errno));
		return false;
	}
	dir = templ;
	io.missing = dir + "/missing";
	io.file = o.file ? o.file : dir + "/sample.txt";
	if (o.file == nullptr) {
		FILE *f = std::fopen(io.file.c_str(), "w");
		if (f == nullptr)
			return false;
		for (int i = 0; i < 32; i++)
			std::fprintf(f, "line %2d: written by the host, read "
				     "outside the kernel\n", i);
		std::fclose(f);
	}
	const int fd = open(io.file.c_str(), O_RDONLY | O_CLOEXEC);
	char buf[4096];
	if (fd < 0 || (io.file_bytes = pread(fd, buf, sizeof buf, 0)) < 0) {
		std::fprintf(stderr, "%s: cannot read %s: %s\n", prog,
			     io.file.c_str(), std::strerror(errno));
		if (fd >= 0)
			close(fd);
		return false;
	}
	close(fd);
	return true;
}

void remove_scratch(const options &o, const std::string &dir,
		    const io_setup &io)
{
	if (o.file == nullptr)
		unlink(io.file.c_str());
	rmdir(dir.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
	const options o = parse(argc, argv);

	std::string dir;
	io_setup io;
	if (!make_scratch(o, dir, io)) {
		if (!dir.empty())
			remove_scratch(o, dir, io);
		return 1;
	}

	vkref_set_fault_handler(report_fault);
	if (const int rc = vkref_start(static_cast<int>(o.cpus))) {
		std::fprintf(stderr, "%s: cannot start the kernel: %s\n", prog,
			     std::strerror(rc));
		remove_scratch(o, dir, io);
		return 1;
	}

	const auto n = static_cast<std::size_t>(o.threads);
	std::vector<tally> sides(n), workers(n);
	{
		std::vector<std::jthread> pool;
		for (std::size_t i = 0; i < n; i++) {
			pool.emplace_back(kernel_side, static_cast<int>(i),
					  o.iterations, std::cref(io),
					  std::ref(sides[i]));
			pool.emplace_back(host_worker, o.iterations,
					  std::ref(workers[i]));
		}
	}

	vkref_stats st{};
	vkref_get_stats(&st);
	const int stop_rc = vkref_stop();
	remove_scratch(o, dir, io);

	tally all;
	for (const auto *group : {&sides, &workers})
		for (const tally &t : *group) {
			all.handoffs += t.handoffs;
			all.locks_carried += t.locks_carried;
			all.reads += t.reads;
			all.translated += t.translated;
			all.lwps += t.lwps;
			if (t.failures && all.failures == 0)
				all.first_failure = t.first_failure;
			all.failures += t.failures;
		}

	const long expect = o.threads * o.iterations;
	std::printf("%s: reference kernel with %ld virtual CPU(s); %ld "
		    "kernel-side and %ld host worker thread(s), %ld "
		    "iterations each\n",
		    prog, o.cpus, o.threads, o.threads, o.iterations);
	std::printf("  hand-offs   %ld out of the kernel and back in, "
		    "%ld lock holds carried across in cookies\n",
		    all.handoffs, all.locks_carried);
	std::printf("  host I/O    %ld reads of %s (%zd bytes each), "
		    "done outside the kernel\n",
		    all.reads, io.file.c_str(), io.file_bytes);
	std::printf("  errors      open(\"%s\") failed %ld times: host "
		    "ENOENT (%d) -> kernel VESK_ENOENT (%d)\n",
		    io.missing.c_str(), all.translated, ENOENT,
		    veskuser_component_errtrans(ENOENT));
	std::printf("  lwps        %ld created, read back, switched away "
		    "and back, released\n", all.lwps);
	std::printf("  scheduling  at most %d thread(s) inside at once on "
		    "%d CPU(s); counter under the big lock %ld of %ld\n",
		    st.inside_max, st.ncpu, locked_counter, expect);

	std::vector<std::string> broken;
	if (all.failures)
		broken.push_back(std::to_string(all.failures) +
				 " thread check(s) failed, first: " +
				 all.first_failure);
	if (all.handoffs != expect || all.lwps != expect)
		broken.emplace_back("some round trips did not run");
	if (locked_counter != expect)
		broken.emplace_back("the big lock let an update through");
	if (st.inside_max > st.ncpu)
		broken.emplace_back("more threads inside than CPUs");
	if (st.lwps_alive != 0)
		broken.emplace_back("lwps left alive");
	if (faults_seen != 0)
		broken.emplace_back("the kernel reported faults");
	if (stop_rc != 0)
		broken.emplace_back("the kernel refused to shut down");

	for (const std::string &b : broken)
		std::printf("FAILED: %s\n", b.c_str());
	if (!broken.empty())
		return 1;
	std::printf("all checks held\n");
	return 0;
}
