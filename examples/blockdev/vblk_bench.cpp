// SPDX-License-Identifier: BSD-2-Clause
// vblk-bench: the block-device component on 4 KiB random reads and writes,
// beside fio on the same file, block size, number of jobs and time.
//
// Each run of a line has a kernel of its own and takes turns with a run of
// fio, so that both meet the same load on the machine; the medians are
// compared, and a verdict is given only where both sides' runs agree.  fio
// runs its psync engine with the flags that keep it to a bare pread/pwrite
// loop, so that the ratio shows what the component adds.  Every line fits
// 80 columns.

#include "vblk.h"

#include <vesk/vkref.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const char prog[] = "vblk-bench";
constexpr int exit_ran = 0, exit_failed = 1, exit_usage = 2;
constexpr std::size_t bs = 4096;

struct options {
	double seconds = 1;
	int rounds = 3;
	const char *file = nullptr;
	long size_mib = 256;
	bool direct = false;
	const char *only = nullptr;
};

void usage(FILE *out)
{
	std::fprintf(out,
	    "usage: %s [--seconds S] [--rounds N] [--file PATH | --size MIB]\n"
	    "                  [--direct] [--only TEXT]\n"
	    "       %s -h | --help\n"
	    "\n"
	    "Measures the block-device component (vblk) on 4 KiB random reads and\n"
	    "random writes against the reference kernel, on the synchronous path and\n"
	    "the worker path, and runs fio on the same file with the same block size,\n"
	    "number of jobs and time, when fio is on PATH.  Prints per line the IOPS,\n"
	    "the spread of the runs, the ratio to fio, the CPU time per request of\n"
	    "both, and where the line has a goal, whether it was met.\n"
	    "\n"
	    "  --seconds S  the time of one run (0.01..3600, default 1)\n"
	    "  --rounds N   runs of each line, in turns with fio's; the median is\n"
	    "               shown (1..100, default 3)\n"
	    "  --file PATH  a regular file or block device to run on; its contents\n"
	    "               are OVERWRITTEN by the write runs.  Default: a scratch\n"
	    "               file written once under $TMPDIR (/tmp), removed at the\n"
	    "               end\n"
	    "  --size MIB   the scratch file's size (1..65536, default 256)\n"
	    "  --direct     O_DIRECT on both sides (VBLK_DIRECT, fio --direct=1),\n"
	    "               where the file system allows it; default: the page cache\n"
	    "  --only TEXT  run only the lines whose label contains TEXT (and fio)\n"
	    "  -h, --help   show this and exit\n"
	    "\n"
	    "Exit status: 0 every line ran; 1 a line failed (the device, a thread\n"
	    "or fio); 2 a usage error, or a file that cannot be used; 130 or 143\n"
	    "interrupted by SIGINT or SIGTERM (the scratch file removed).\n",
	    prog, prog);
}

[[noreturn]] void bad_usage(const std::string &what)
{
	std::fprintf(stderr, "%s: %s (try --help)\n", prog, what.c_str());
	std::exit(exit_usage);
}

// A whole number or a decimal fraction within lo..hi, nothing else.
double parse_number(const std::string &opt, const char *text, double lo,
		    double hi)
{
	if (text == nullptr)
		bad_usage("option " + opt + " needs a value");
	char *end = nullptr;
	errno = 0;
	const double v = std::strtod(text, &end);
	if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 ||
	    v < lo || v > hi)
		bad_usage("bad value '" + std::string(text) + "' for " + opt +
			  " (want " + std::to_string(lo).substr(0, 4) + ".." +
			  std::to_string(static_cast<long>(hi)) + ")");
	return v;
}

options parse(int argc, char **argv)
{
	options o;
	bool sized = false;
	for (int i = 1; i < argc; i++) {
		std::string arg = argv[i];
		const char *value = nullptr;
		bool inline_value = false;
		if (const auto eq = arg.find('='); arg.rfind("--", 0) == 0 &&
						  eq != std::string::npos) {
			value = argv[i] + eq + 1;
			arg.resize(eq);
			inline_value = true;
		}
		if (arg == "-h" || arg == "--help" || arg == "--direct") {
			if (inline_value)
				bad_usage("option " + arg + " takes no value");
			if (arg == "--direct") {
				o.direct = true;
				continue;
			}
			usage(stdout);
			std::exit(exit_ran);
		}
		if (arg != "--seconds" && arg != "--rounds" && arg != "--file" &&
		    arg != "--size" && arg != "--only")
			bad_usage("unknown argument '" + arg + "'");
		if (!inline_value && i + 1 < argc)
			value = argv[++i];
		if (arg == "--seconds") {
			o.seconds = parse_number(arg, value, 0.01, 3600);
		} else if (arg == "--rounds" || arg == "--size") {
			const double n = parse_number(arg, value, 1,
						      arg == "--size" ? 65536 : 100);
			if (n != static_cast<long>(n))
				bad_usage(arg + " takes a whole number");
			if (arg == "--size") {
				o.size_mib = static_cast<long>(n);
				sized = true;
			} else {
				o.rounds = static_cast<int>(n);
			}
		} else {
			if (value == nullptr || *value == '\0')
				bad_usage("option " + arg + " needs a value");
			(arg == "--file" ? o.file : o.only) = value;
		}
	}
	if (sized && o.file != nullptr)
		bad_usage("--size is for the scratch file; --file has a size");
	return o;
}

// --- The scratch file, removed however the program ends ---

char scratch_dir[4096], scratch_path[4096 + 16];
volatile pid_t fio_pid;  // to stop along with us

void remove_scratch()
{
	if (scratch_path[0] != '\0')
		unlink(scratch_path);
	if (scratch_dir[0] != '\0')
		rmdir(scratch_dir);
}

extern "C" void on_signal(int sig)
{
	if (fio_pid > 0)
		kill(fio_pid, SIGTERM);
	remove_scratch();  // both calls are async-signal-safe
	signal(sig, SIG_DFL);
	raise(sig);
}

// Write the scratch file once, then make it clean in the page cache.
bool make_scratch(long mib)
{
	const char *tmp = std::getenv("TMPDIR");
	std::snprintf(scratch_dir, sizeof scratch_dir, "%s/vblk-bench-XXXXXX",
		      tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
	if (mkdtemp(scratch_dir) == nullptr) {
		std::fprintf(stderr, "%s: cannot make a directory in %s: %s\n",
			     prog, tmp != nullptr ? tmp : "/tmp", std::strerror(errno));
		scratch_dir[0] = '\0';
		return false;
	}
	std::snprintf(scratch_path, sizeof scratch_path, "%s/scratch", scratch_dir);
	const int fd = open(scratch_path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
	std::vector<unsigned char> chunk(1 << 20);
	std::uint64_t x = 0x9e3779b97f4a7c15u;
	for (unsigned char &c : chunk)
		c = static_cast<unsigned char>((x ^= x << 13, x ^= x >> 7, x ^= x << 17));
	bool ok = fd >= 0;
	for (long i = 0; ok && i < mib; i++)
		ok = pwrite(fd, chunk.data(), chunk.size(),
			    static_cast<off_t>(i) << 20) ==
		     static_cast<ssize_t>(chunk.size());
	ok = ok && fdatasync(fd) == 0;
	if (!ok)
		std::fprintf(stderr, "%s: cannot write %s: %s\n", prog,
			     scratch_path, std::strerror(errno));
	if (fd >= 0)
		close(fd);
	return ok;
}

// Read it all once, so that the reads find it in the page cache.
void warm(const char *path)
{
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	std::vector<char> buf(1 << 20);
	while (fd >= 0 && read(fd, buf.data(), buf.size()) > 0) {
	}
	if (fd >= 0)
		close(fd);
}

// Drop its clean pages from the page cache, as fio --invalidate=1 does.
void evict(const char *path)
{
	const int fd = open(path, O_RDONLY | O_CLOEXEC);
	if (fd >= 0) {
		posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
		close(fd);
	}
}

// Whether the host takes writes that it may refuse rather than block on
// (RWF_NOWAIT): only then does the worker path try a write at once.  The
// first block is written back as it was.
bool takes_nowait_writes(const char *path)
{
	const int fd = open(path, O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return false;
	char block[bs];
	iovec v = {block, bs};
	bool taken = pread(fd, block, bs, 0) == static_cast<ssize_t>(bs);
	if (taken) {
		const ssize_t n = pwritev2(fd, &v, 1, 0, RWF_NOWAIT);
		taken = n >= 0 || errno == EAGAIN;
	}
	close(fd);
	return taken;
}

double cpu_seconds()
{
	rusage ru;
	getrusage(RUSAGE_SELF, &ru);
	return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
	       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// One run of a line, or of fio.
struct sample {
	double iops;
	double cpu_us;  // CPU time per request, in microseconds
};

// --- fio ---

// A sample, or nothing if fio did not run (reported).  Missing: fio not on
// PATH.
std::optional<sample> run_fio(const options &o, const char *path,
			      long long size, bool write, int jobs, bool cold,
			      bool *missing)
{
	std::string file;
	for (const char *p = path; *p != '\0'; p++)  // ':' separates fio's files
		file += *p == ':' ? std::string("\\:") : std::string(1, *p);
	std::vector<std::string> args = {
	    "fio", "--name=vblk-bench", "--filename=" + file,
	    std::string("--rw=") + (write ? "randwrite" : "randread"),
	    "--bs=4k", "--size=" + std::to_string(size),
	    "--numjobs=" + std::to_string(jobs), "--thread", "--ioengine=psync",
	    cold ? "--invalidate=1" : "--invalidate=0", "--norandommap",
	    "--gtod_reduce=1", "--time_based",
	    "--runtime=" + std::to_string(static_cast<long>(o.seconds * 1000)) + "ms",
	    "--group_reporting", "--output-format=terse", "--terse-version=3",
	    o.direct ? "--direct=1" : "--direct=0"};
	std::vector<char *> argv;
	for (std::string &a : args)
		argv.push_back(a.data());
	argv.push_back(nullptr);

	int out[2];
	if (pipe2(out, O_CLOEXEC) != 0)
		return std::nullopt;
	posix_spawn_file_actions_t fa;
	posix_spawn_file_actions_init(&fa);
	posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
	pid_t pid;
	const int e = posix_spawnp(&pid, "fio", &fa, nullptr, argv.data(), environ);
	posix_spawn_file_actions_destroy(&fa);
	close(out[1]);
	if (e != 0) {
		close(out[0]);
		*missing = e == ENOENT;
		if (!*missing)
			std::fprintf(stderr, "%s: cannot run fio: %s\n", prog, std::strerror(e));
		return std::nullopt;
	}
	fio_pid = pid;
	std::string text;
	char buf[4096];
	for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;)
		if (n > 0)
			text.append(buf, static_cast<std::size_t>(n));
		else if (errno != EINTR)
			break;
	close(out[0]);
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	fio_pid = 0;
	// 127 with nothing said: the exec failed after the spawn had returned,
	// as where fork stands in for vfork (under an emulator).
	if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && text.empty()) {
		*missing = true;
		return std::nullopt;
	}
	// Terse version 3, counted from 1: field 8 is the read IOPS, 49 the
	// write IOPS; 88 and 89 the user and system CPU, in percent of one
	// CPU, averaged over the jobs.
	std::vector<std::string> fields(1);
	for (char c : text.substr(0, text.find('\n'))) {
		if (c == ';')
			fields.emplace_back();
		else
			fields.back().push_back(c);
	}
	const std::size_t at = write ? 48 : 7, usr = 87, sys = 88;
	if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fields.size() <= sys ||
	    fields[0] != "3") {
		std::fprintf(stderr, "%s: fio failed (%s %d)\n", prog,
			     WIFEXITED(status) ? "status" : "signal",
			     WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
		return std::nullopt;
	}
	sample f{std::strtod(fields[at].c_str(), nullptr), 0};
	const double busy = (std::strtod(fields[usr].c_str(), nullptr) +
			     std::strtod(fields[sys].c_str(), nullptr)) / 100;
	if (f.iops > 0)
		f.cpu_us = busy * jobs / f.iops * 1e6;
	return f;
}

// --- The component's lines ---

enum class path_kind {
	sync,     // vblk_read/vblk_write on a device without workers
	workers,  // the same calls on a device with workers
	locked,   // the host call made inside, holding the big lock
	queue     // one kernel thread keeps 16 requests in flight
};

struct line {
	const char *label;
	path_kind kind;
	int threads, cpus, workers;
	int flags;    // vblk_open's, besides VBLK_DIRECT
	bool cold;    // reads only: the file's pages evicted before each run
	double goal;  // least ratio to fio wanted; 0: none
	// The goal is for transfers the caller tries at once: none with
	// O_DIRECT, nor for writes where the host refuses RWF_NOWAIT ones.
	bool tried_at_once;
};

struct rng {
	std::uint64_t s;
	std::uint64_t next()  // xorshift64*
	{
		s ^= s >> 12;
		s ^= s << 25;
		s ^= s >> 27;
		return s * 0x2545f4914f6cdd1du;
	}
};

struct run_state {
	vblk *dev = nullptr;
	int fd = -1;  // the locked line's own
	bool write = false;
	long long blocks = 0;
	std::atomic<bool> stop{false};
	std::atomic<int> failures{0};
};

using buffer = std::unique_ptr<unsigned char, decltype(&std::free)>;

buffer block_buffer(std::uint64_t seed)
{
	buffer b(static_cast<unsigned char *>(std::aligned_alloc(bs, bs)), &std::free);
	rng r{seed};
	for (std::size_t i = 0; i < bs; i++)
		b.get()[i] = static_cast<unsigned char>(r.next());
	return b;
}

// A kernel thread of the sync, workers and locked lines: ops done.  One
// at least, however short the run and busy the host, so that every run
// has a rate.
long long kernel_thread(run_state &st, path_kind kind, int index)
{
	rng r{0x853c49e6748fea9bu + static_cast<std::uint64_t>(index) * 7919};
	buffer buf = block_buffer(r.next());
	long long ops = 0;
	vkref_enter();
	do {
		const long long off =
		    static_cast<long long>(r.next() % static_cast<std::uint64_t>(st.blocks)) *
		    static_cast<long long>(bs);
		int e = 0;
		if (kind == path_kind::locked) {
			vkref_lock();  // across the host call: one at a time
			const ssize_t n = st.write ? pwrite(st.fd, buf.get(), bs, off)
						   : pread(st.fd, buf.get(), bs, off);
			vkref_unlock();
			e = n == static_cast<ssize_t>(bs) ? 0 : EIO;
		} else {
			e = st.write ? vblk_write(st.dev, buf.get(), bs, off)
				     : vblk_read(st.dev, buf.get(), bs, off);
		}
		if (e != 0) {
			st.failures++;
			break;
		}
		ops++;
	} while (!st.stop.load(std::memory_order_relaxed));
	vkref_exit();
	return ops;
}

// The queue line's requests: each resubmits itself from its callback
// until the run stops, then counts itself finished.  A cache line each, as
// each is written on another worker.
struct alignas(64) queued_req {
	vblk_req req;
	run_state *st;
	rng r;
	long long ops;
	buffer buf;
	int *finished;  // under the big lock

	static void done(vblk_req *q)
	{
		auto &self = *static_cast<queued_req *>(q->ctx);
		if (q->error == 0) {
			self.ops++;
			if (!self.st->stop.load(std::memory_order_relaxed)) {
				self.aim();
				if (vblk_submit(self.st->dev, q) == 0)
					return;
				self.st->failures++;
			}
		} else {
			self.st->failures++;
		}
		vkref_lock();
		++*self.finished;
		vkref_wakeup(self.finished);
		vkref_unlock();
	}
	void aim()
	{
		req.off = static_cast<long long>(
			      r.next() % static_cast<std::uint64_t>(st->blocks)) *
			  static_cast<long long>(bs);
	}
};

long long queue_thread(run_state &st, int depth)
{
	int finished = 0;
	std::vector<std::unique_ptr<queued_req>> reqs;
	for (int i = 0; i < depth; i++) {
		rng r{0x2545f4914f6cdd1du + static_cast<std::uint64_t>(i) * 104729};
		auto q = std::make_unique<queued_req>(queued_req{
		    {}, &st, r, 0, block_buffer(r.next()), &finished});
		q->req = {st.write ? VBLK_OP_WRITE : VBLK_OP_READ, q->buf.get(), bs, 0,
			  queued_req::done, q.get(), 0, nullptr, 0};
		q->aim();
		reqs.push_back(std::move(q));
	}
	vkref_enter();
	int submitted = 0;
	for (auto &q : reqs)
		if (vblk_submit(st.dev, &q->req) == 0)
			submitted++;
		else
			st.failures++;
	vkref_lock();
	while (finished < submitted)
		vkref_sleep(&finished, 0);
	vkref_unlock();
	vkref_exit();
	long long ops = 0;
	for (auto &q : reqs)
		ops += q->ops;
	return ops;
}

// A sample of one line, or nothing after a report.  The CPU time is the
// whole process's while the line's threads run: theirs and the workers'.
std::optional<sample> run_line(const options &o, const char *path,
			       const line &l, bool write)
{
	if (const int e = vkref_start(l.cpus)) {
		std::fprintf(stderr, "%s: vkref_start: %s\n", prog, std::strerror(e));
		return std::nullopt;
	}
	run_state st;
	st.write = write;
	const int flags = l.flags | (o.direct ? VBLK_DIRECT : 0);
	int e = vblk_open(path, flags, l.kind == path_kind::sync ? 0 : l.workers, &st.dev);
	if (e == 0 && l.kind == path_kind::locked) {
		st.fd = open(path, O_RDWR | O_CLOEXEC | (o.direct ? O_DIRECT : 0));
		e = st.fd < 0 ? errno : 0;
	}
	std::vector<long long> ops(static_cast<std::size_t>(l.threads));
	double seconds = 0, cpu = 0;
	if (e == 0) {
		st.blocks = vblk_size(st.dev) / static_cast<long long>(bs);
		const auto start = std::chrono::steady_clock::now();
		cpu = cpu_seconds();
		{
			std::vector<std::jthread> threads;
			for (int t = 0; t < l.threads; t++)
				threads.emplace_back([&, t] {
					ops[static_cast<std::size_t>(t)] =
					    l.kind == path_kind::queue
						? queue_thread(st, l.workers)
						: kernel_thread(st, l.kind, t);
				});
			std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
			st.stop = true;
		}
		cpu = cpu_seconds() - cpu;
		seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() -
							start).count();
	} else {
		std::fprintf(stderr, "%s: %s: %s\n", prog, path, std::strerror(e));
	}
	if (st.fd >= 0)
		close(st.fd);
	if (st.dev != nullptr && (e = vblk_close(st.dev)) != 0)
		std::fprintf(stderr, "%s: vblk_close: %s\n", prog, std::strerror(e));
	vkref_stop();
	if (st.failures > 0)
		std::fprintf(stderr, "%s: %s: %d thread(s) got an I/O error\n", prog,
			     l.label, st.failures.load());
	long long total = 0;
	for (long long n : ops)
		total += n;
	if (e != 0 || st.failures > 0 || seconds <= 0 || total == 0)
		return std::nullopt;
	return sample{static_cast<double>(total) / seconds,
		      cpu / static_cast<double>(total) * 1e6};
}

// Each run on a kernel of its own; fio runs with as many jobs as the line
// has requests in flight.  Labels fit label_width.
constexpr int hand_over = VBLK_ALWAYS_HAND_OVER;
const line lines[] = {
	{"sync, 1 on 1 CPU", path_kind::sync, 1, 1, 0, 0, false, 0.95, false},
	{"workers, 1 on 1 CPU", path_kind::workers, 1, 1, 1, 0, false, 0.80, true},
	{"hand-over, 1 on 1 CPU", path_kind::workers, 1, 1, 1, hand_over, false, 0, false},
	{"sync, 4 on 4 CPUs", path_kind::sync, 4, 4, 0, 0, false, 0.95, false},
	{"workers, 4 on 4 CPUs", path_kind::workers, 4, 4, 4, 0, false, 0.80, true},
	{"hand-over, 4 on 4 CPUs", path_kind::workers, 4, 4, 4, hand_over, false, 0, false},
	{"sync, 16 on 16 CPUs", path_kind::sync, 16, 16, 0, 0, false, 0.95, false},
	{"workers, 16 on 16 CPUs", path_kind::workers, 16, 16, 16, 0, false, 0.80, true},
	{"hand-over, 16 on 16 CPUs", path_kind::workers, 16, 16, 16, hand_over, false, 0, false},
	{"queue depth 16, 16 CPUs", path_kind::queue, 1, 16, 16, 0, false, 0.80, false},
	{"cold, 1 on 1 CPU", path_kind::workers, 1, 1, 1, 0, true, 0.80, true},
	{"cold, 16 on 16 CPUs", path_kind::workers, 16, 16, 16, 0, true, 0.80, true},
	{"sync, 16 on 2 CPUs", path_kind::sync, 16, 2, 0, 0, false, 0, false},
	{"workers, 16 on 2 CPUs", path_kind::workers, 16, 2, 16, 0, false, 0, false},
	{"hand-over, 16 on 2 CPUs", path_kind::workers, 16, 2, 16, hand_over, false, 0, false},
	{"big lock, 16 on 16 CPUs", path_kind::locked, 16, 16, 0, 0, false, 0, false},
};
constexpr int label_width = 24;

// Whether l runs in the reads' or the writes' table: the cold lines are
// for reads from the page cache.
bool shown(const options &o, const line &l, bool write)
{
	return (o.only == nullptr || std::strstr(l.label, o.only) != nullptr) &&
	       !(l.cold && (write || o.direct));
}

// --- The table ---

constexpr double noise_limit = 0.10;  // the spread a verdict allows

// Each side's runs: the median shown, the spread judged.
struct runs {
	std::vector<double> iops, cpu_us;

	void add(const sample &s)
	{
		iops.push_back(s.iops);
		cpu_us.push_back(s.cpu_us);
	}
	static std::optional<double> median(std::vector<double> v)
	{
		if (v.empty())
			return std::nullopt;
		std::sort(v.begin(), v.end());
		const std::size_t n = v.size();
		return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
	}
	// (highest - lowest) / median; none for a single run, which tells
	// nothing of the noise.
	std::optional<double> spread() const
	{
		const auto m = median(iops);
		if (iops.size() < 2 || *m <= 0)
			return std::nullopt;
		const auto [lo, hi] = std::minmax_element(iops.begin(), iops.end());
		return (*hi - *lo) / *m;
	}
	bool steady() const
	{
		const auto s = spread();
		return s && *s <= noise_limit;
	}
};

std::string format(const char *fmt, double v)
{
	char s[32];
	std::snprintf(s, sizeof s, fmt, v);
	return s;
}

std::string iops_text(std::optional<double> v)
{
	if (!v)
		return "-";
	if (*v >= 1e7)
		return format("%.1f M", *v / 1e6);
	if (*v >= 1e6)
		return format("%.2f M", *v / 1e6);
	return *v >= 1e3 ? format("%.0f k", *v / 1e3) : format("%.0f", *v);
}

std::string spread_text(const runs &r)
{
	const auto s = r.spread();
	if (!s)
		return "";
	return format("%.0f%%", std::min(*s * 100, 999.0));
}

std::string cpu_text(std::optional<double> us)
{
	if (!us)
		return "-";
	return format(*us < 10 ? "%.2f" : *us < 100 ? "%.1f" : "%.0f",
		      std::min(*us, 999999.0));
}

// The path, or its end, in what is left of a line after the indent.
std::string fitted(const char *path, std::size_t room)
{
	const std::string p = path;
	return p.size() <= room ? p : "..." + p.substr(p.size() - (room - 3));
}

void print_row(const std::string &label, const std::string &iops,
	       const std::string &iops_spread, const std::string &fio,
	       const std::string &fio_spread, const std::string &ratio,
	       const std::string &cpu, const std::string &fio_cpu,
	       const std::string &goal)
{
	char row[160];
	std::snprintf(row, sizeof row, "%-*s %6s %4s %6s %4s %5s %6s %6s %s",
		      label_width, label.c_str(), iops.c_str(), iops_spread.c_str(),
		      fio.c_str(), fio_spread.c_str(), ratio.c_str(), cpu.c_str(),
		      fio_cpu.c_str(), goal.c_str());
	std::string text = row;
	text.erase(text.find_last_not_of(' ') + 1);
	std::printf("%s\n", text.c_str());
}

}  // namespace

int main(int argc, char **argv)
{
	const options o = parse(argc, argv);
	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	// A closed pipe on standard output (| head) ends us too.
	for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
		sigaction(sig, &sa, nullptr);
	std::atexit(remove_scratch);

	if (o.only != nullptr &&
	    std::none_of(std::begin(lines), std::end(lines), [&](const line &l) {
		    return std::strstr(l.label, o.only) != nullptr;
	    })) {
		std::fprintf(stderr, "%s: no line has '%s' in its label\n", prog, o.only);
		return exit_usage;
	}
	if (std::none_of(std::begin(lines), std::end(lines), [&](const line &l) {
		    return shown(o, l, false) || shown(o, l, true);
	    })) {
		std::fprintf(stderr, "%s: the cold lines need the page cache, not "
			     "--direct\n", prog);
		return exit_usage;
	}
	const char *path = o.file;
	if (path == nullptr) {
		if (!make_scratch(o.size_mib))
			return exit_failed;
		path = scratch_path;
	}
	// The file as the device sees it: usable, its size, O_DIRECT allowed.
	vkref_start(1);
	vblk *dev = nullptr;
	int e = vblk_open(path, o.direct ? VBLK_DIRECT : 0, 0, &dev);
	long long size = e == 0 ? vblk_size(dev) : 0;
	if (e == 0)
		vblk_close(dev);
	else if (o.direct && e == EINVAL && vblk_open(path, 0, 0, &dev) == 0) {
		vblk_close(dev);
		std::fprintf(stderr, "%s: %s: the file system refuses O_DIRECT\n", prog, path);
		vkref_stop();
		return exit_usage;
	}
	vkref_stop();
	if (e != 0 || size < static_cast<long long>(bs)) {
		std::fprintf(stderr, "%s: %s: %s\n", prog, path,
			     e == EINVAL ? "neither a regular file nor a block device"
			     : e != 0    ? std::strerror(e)
					 : "smaller than one 4 KiB block");
		return exit_usage;
	}
	size -= size % static_cast<long long>(bs);
	if (!o.direct)
		warm(path);
	const bool nowait_writes = !o.direct && takes_nowait_writes(path);

	std::printf("%s: 4 KiB random I/O, %s, %lld MiB, on\n  %s\n", prog,
		    o.direct ? "O_DIRECT" : "page cache", size >> 20,
		    fitted(path, 78).c_str());
	std::printf("each line: the median of %d run%s of %g s, in turns with fio's\n"
		    "  (psync, as many jobs as requests in flight)\n"
		    "sprd: (highest - lowest) / median; cpu: CPU microseconds a request\n"
		    "N on C: N kernel threads on C CPUs, on worker lines a worker each\n"
		    "cold: workers, with the file's pages evicted before each run\n"
		    "goal: the least ratio; met or MISSED only if both sprds are within "
		    "%.0f%%\n",
		    o.rounds, o.rounds == 1 ? "" : "s", o.seconds, noise_limit * 100);
	if (o.rounds < 2)
		std::printf("  (one run a line has no spread: every goal says noisy)\n");
	if (o.direct)
		std::printf("O_DIRECT: workers hand every transfer over, and their lines "
			    "have no goal\n");
	bool failed = false, no_fio = false;
	for (const bool write : {false, true}) {
		if (std::none_of(std::begin(lines), std::end(lines),
				 [&](const line &l) { return shown(o, l, write); }))
			continue;
		std::printf("\n");
		if (write && !o.direct && !nowait_writes)
			std::printf("(the file system refuses RWF_NOWAIT writes: workers hand "
				    "them over)\n");
		print_row(write ? "random writes" : "random reads", "IOPS", "sprd", "fio",
			  "sprd", "ratio", "cpu", "fio", "goal");
		for (const line &l : lines) {
			if (!shown(o, l, write))
				continue;
			const int jobs = l.kind == path_kind::queue ? l.workers : l.threads;
			runs ours, fio;
			for (int round = 0; round < o.rounds && !failed; round++) {
				if (!no_fio) {
					const auto f = run_fio(o, path, size, write, jobs,
							       l.cold, &no_fio);
					failed |= !f && !no_fio;
					if (f)
						fio.add(*f);
					else if (no_fio)
						std::printf("(fio is not on PATH: no ratios; "
							    "apt-get install fio)\n");
				}
				if (l.cold)
					evict(path);
				const auto v = run_line(o, path, l, write);
				failed |= !v;
				if (v)
					ours.add(*v);
			}
			if (l.cold)
				warm(path);
			const auto m_ours = runs::median(ours.iops), m_fio = runs::median(fio.iops);
			std::string ratio = "-", goal;
			const bool has_goal =
			    l.goal > 0 && (!l.tried_at_once || (!o.direct && (!write || nowait_writes)));
			if (m_ours && m_fio && *m_fio > 0) {
				ratio = format("%.2f", *m_ours / *m_fio);
				if (has_goal)
					goal = format("%.2f ", l.goal) +
					       (!ours.steady() || !fio.steady() ? "noisy"
						: *m_ours / *m_fio >= l.goal    ? "met"
										: "MISSED");
			}
			print_row(l.label, iops_text(m_ours), spread_text(ours),
				  iops_text(m_fio), spread_text(fio), ratio,
				  cpu_text(runs::median(ours.cpu_us)),
				  cpu_text(runs::median(fio.cpu_us)), goal);
			std::fflush(stdout);
		}
	}
	std::printf("\nno goal: hand-over (submit and sleep, bound by host wake-ups), "
		    "2 CPUs, big lock\n");
	return failed ? exit_failed : exit_ran;
}
