// veskuser-demo: the component calls doing their real job on host threads,
// against the reference kernel.
//
// Kernel-side threads hold kernel locks, step out with
// veskuser_component_unschedule, do host I/O, translate a failing call's
// errno, and step back in with their locks.  Host worker threads take an
// lwp of their own, read it back, switch, and release it.

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>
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
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char prog[] = "veskuser-demo";

// Exit statuses, as --help states them.
constexpr int exit_held = 0, exit_failed = 1, exit_usage = 2;

constexpr long max_threads = 256, max_iterations = 100000000;

struct options {
	long threads = 4;
	long cpus = 2;
	long iterations = 50000;
	bool progress = false;
	const char *file = nullptr;
};

void usage(FILE *out)
{
	std::fprintf(out,
	    "usage: %s [--threads N] [--cpus N] [--iterations N] [--progress] [FILE]\n"
	    "       %s -h | --help\n"
	    "\n"
	    "Runs the seven component calls on host threads against the reference\n"
	    "kernel, checking each result, and prints what was done.\n"
	    "\n"
	    "  --threads N     kernel-side threads, and as many host worker threads\n"
	    "                  (1..%ld, default 4)\n"
	    "  --cpus N        the kernel's virtual CPUs (1..%d, default 2)\n"
	    "  --iterations N  round trips per thread (1..%ld, default 50000)\n"
	    "  --progress      show the progress bar even when standard error is\n"
	    "                  not a terminal (on a terminal it is always shown)\n"
	    "  FILE            a regular file (or /dev/null) that the kernel-side\n"
	    "                  threads read while outside the kernel; default: one\n"
	    "                  written to a scratch directory under $TMPDIR (/tmp)\n"
	    "  -h, --help      show this and exit\n"
	    "\n"
	    "Values go as --threads 8 or --threads=8; -- ends the options.\n"
	    "\n"
	    "\"all checks held\" means: every round trip ran, every lock came back\n"
	    "with its thread, every host error was translated as the kernel numbers\n"
	    "it, every lwp was created, switched and released, the big kernel lock\n"
	    "let no update through, no more threads were inside than CPUs, and the\n"
	    "kernel reported no misuse and shut down cleanly.\n"
	    "\n"
	    "Exit status: 0 all checks held; 1 a check failed, or the run could not\n"
	    "be carried out; 2 a usage error, a file that cannot be used included;\n"
	    "130 or 143 interrupted by SIGINT or SIGTERM (scratch files removed).\n",
	    prog, prog, max_threads, VKREF_MAX_CPUS, max_iterations);
}

[[noreturn]] void bad_usage(const std::string &what)
{
	std::fprintf(stderr, "%s: %s (try --help)\n", prog, what.c_str());
	std::exit(exit_usage);
}

std::string quoted(const char *s) { return std::string("'") + s + "'"; }

// Digits only: no sign, no spaces, nothing after.
long parse_count(const std::string &opt, const char *text, long lo, long hi)
{
	if (text == nullptr)
		bad_usage("option " + opt + " needs a value");
	bool digits = *text != '\0';
	long v = 0;
	for (const char *p = text; *p != '\0' && digits; p++) {
		if (*p < '0' || *p > '9')
			digits = false;
		else if (v <= hi)
			v = v * 10 + (*p - '0');
	}
	if (!digits || v < lo || v > hi)
		bad_usage("bad value " + quoted(text) + " for " + opt +
			  " (want " + std::to_string(lo) + ".." +
			  std::to_string(hi) + ")");
	return v;
}

bool is_help(const std::string &arg)
{
	return arg == "-h" || arg == "--help";
}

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
				bad_usage("more than one file: " + quoted(o.file) +
					  " and " + quoted(argv[i]));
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
				bad_usage("option " + arg + " takes no value");
			o.progress = true;
			continue;
		}
		if (arg != "--threads" && arg != "--cpus" && arg != "--iterations")
			bad_usage("unknown option " + quoted(arg.c_str()));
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

// "1 thread", "2 threads".
std::string count_of(std::int64_t n, const char *one, const char *many)
{
	return std::to_string(n) + " " + (n == 1 ? one : many);
}

// --- Interruption ---

std::atomic<int> stop_signal{0};  // the signal that asked us to stop
std::atomic<bool> stopping{false};

extern "C" void on_signal(int sig)
{
	stop_signal.store(sig);
	stopping.store(true);
}

void catch_signals()
{
	struct sigaction sa = {};
	sa.sa_handler = on_signal;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGINT, &sa, nullptr);
	sigaction(SIGTERM, &sa, nullptr);
}

// --- The run ---

std::atomic<long> faults_seen;

void report_fault(const char *entry, const char *fault)
{
	std::fprintf(stderr, "%s: kernel fault: %s: %s\n", prog, entry, fault);
	faults_seen++;
}

// What every thread reports back; each thread writes only its own, and
// the progress bar reads `done`.  Nothing here allocates: a thread that
// runs short of memory must not end the program.
struct tally {
	std::atomic<std::uint32_t> done{0};  // iterations, at most 100 000 000
	std::int64_t locks_carried = 0;
	std::int64_t reads = 0;
	std::int64_t bytes = 0;
	std::int64_t translated = 0;
	std::int64_t refused = 0;  // lwps the kernel would not create
	std::int64_t failures = 0;
	const char *first_failure = nullptr;

	void fail(const char *what)
	{
		if (failures++ == 0)
			first_failure = what;
	}
};

// Shared by the kernel-side threads; touched only under the big lock.
std::int64_t locked_counter;

struct io_setup {
	int fd = -1;
	std::string name;      // as the user gave it, or the scratch file
	std::string missing;   // a path that never exists
	off_t size = 0;        // at the start; 0 where the size is not known
};

void kernel_side(int id, long iterations, const io_setup &io, tally &t)
{
	const int want = 1 + id % 3;  // locks held across each hand-off
	char buf[4096];
	const auto expect = static_cast<ssize_t>(
	    std::min<off_t>(io.size, static_cast<off_t>(sizeof buf)));

	vkref_enter();
	for (int i = 0; i < want; i++)
		vkref_lock();
	for (long i = 0; i < iterations && !stopping.load(std::memory_order_relaxed);
	     i++) {
		locked_counter++;

		void *cookie = veskuser_component_unschedule();
		// Outside: the thread holds nothing, and does host work.
		if (vkref_lock_holds() != 0)
			t.fail("locks held outside the kernel");
		const ssize_t n = pread(io.fd, buf, sizeof buf, 0);
		if (n < 0) {
			t.fail("reading the data file failed");
		} else {
			// A file whose size is known must give all of it, unless
			// it changed meanwhile; /proc files and such say 0.
			struct stat st;
			if (io.size > 0 && n != expect &&
			    (fstat(io.fd, &st) != 0 || st.st_size == io.size))
				t.fail("short read of the data file");
			t.bytes += n;
		}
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
		t.locks_carried += want;
		t.done.fetch_add(1, std::memory_order_relaxed);
	}
	for (int i = 0; i < want; i++)
		vkref_unlock();
	vkref_exit();
}

void host_worker(long iterations, tally &t)
{
	for (long i = 0; i < iterations && !stopping.load(std::memory_order_relaxed);
	     i++) {
		veskuser_component_kthread();
		struct lwp *l = veskuser_component_curlwp();
		if (l == nullptr) {
			// Refused, for want of memory: there is nothing to switch
			// or release, and veskuser_component_kthread cannot say so.
			t.refused++;
			t.done.fetch_add(1, std::memory_order_relaxed);
			continue;
		}
		veskuser_component_switchlwp(nullptr);
		if (veskuser_component_curlwp() != nullptr)
			t.fail("switching to no lwp did not take");
		veskuser_component_switchlwp(l);
		if (veskuser_component_curlwp() != l)
			t.fail("switching back did not take");
		veskuser_component_kthread_release();
		if (veskuser_component_curlwp() != nullptr)
			t.fail("lwp still current after release");
		t.done.fetch_add(1, std::memory_order_relaxed);
	}
}

// --- Files ---

struct scratch {
	std::string dir, file;

	~scratch()
	{
		if (!file.empty())
			unlink(file.c_str());
		if (!dir.empty())
			rmdir(dir.c_str());
	}
};

// The user's file: opened without blocking (a FIFO would hang a blocking
// open), and refused unless it is a regular file or /dev/null.
void open_user_file(const char *name, io_setup &io)
{
	if (*name == '\0')
		bad_usage("'' is not a file name");
	const int fd = open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
	if (fd < 0)
		bad_usage("cannot open " + quoted(name) + ": " +
			  std::strerror(errno));
	struct stat st, null_st;
	if (fstat(fd, &st) != 0)
		bad_usage("cannot examine " + quoted(name) + ": " +
			  std::strerror(errno));
	const bool dev_null = S_ISCHR(st.st_mode) &&
			      stat("/dev/null", &null_st) == 0 &&
			      st.st_rdev == null_st.st_rdev;
	if (S_ISDIR(st.st_mode))
		bad_usage(quoted(name) + " is a directory, not a regular file");
	if (!S_ISREG(st.st_mode) && !dev_null)
		bad_usage(quoted(name) + " is not a regular file");
	char probe[1];
	if (pread(fd, probe, sizeof probe, 0) < 0)
		bad_usage("cannot read " + quoted(name) + ": " +
			  std::strerror(errno));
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
		std::fprintf(stderr, "%s: cannot make a scratch directory in "
			     "%s: %s\n", prog, tmp, std::strerror(errno));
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
		std::fprintf(stderr, "%s: cannot write %s: %s\n", prog,
			     s.file.c_str(), std::strerror(errno));
		return false;
	}
	io.name = s.file;
	io.size = st.st_size;
	return true;
}

// --- Threads ---

// Threads with small stacks: 512 of them fit a 32-bit address space, where
// 512 of the default 8 MiB do not.
class thread_pool {
public:
	explicit thread_pool(std::size_t most) { threads_.reserve(most); }
	thread_pool(const thread_pool &) = delete;
	thread_pool &operator=(const thread_pool &) = delete;
	// However the run ends, its threads are asked to stop and joined.
	~thread_pool()
	{
		stopping = true;
		join();
	}

	// Runs job on a new thread; null, or why it could not be started.
	const char *start(std::function<void()> job) noexcept
	{
		std::unique_ptr<std::function<void()>> owned;
		try {
			owned = std::make_unique<std::function<void()>>(std::move(job));
		} catch (const std::bad_alloc &) {
			return std::strerror(ENOMEM);
		}
		pthread_attr_t attr;
		int rc = pthread_attr_init(&attr);
		if (rc == 0) {
			(void)pthread_attr_setstacksize(&attr, stack_size);
			pthread_t t;
			rc = pthread_create(&t, &attr, run, owned.get());
			pthread_attr_destroy(&attr);
			if (rc == 0) {
				owned.release();
				threads_.push_back(t);
			}
		}
		return rc == 0 ? nullptr : std::strerror(rc);
	}
	std::size_t size() const { return threads_.size(); }
	void join()
	{
		for (pthread_t t : threads_)
			pthread_join(t, nullptr);
		threads_.clear();
	}

private:
	static constexpr std::size_t stack_size = 512 * 1024;
	std::vector<pthread_t> threads_;

	static void *run(void *p)
	{
		const std::unique_ptr<std::function<void()>> job(
		    static_cast<std::function<void()> *>(p));
		(*job)();
		return nullptr;
	}
};

// --- Progress ---

class progress_bar {
public:
	progress_bar(bool shown, std::int64_t total)
	    : shown_(shown), total_(total),
	      start_(std::chrono::steady_clock::now())
	{
	}

	// A frame that finds no memory is skipped.
	void draw(std::int64_t done) noexcept
	{
		if (!shown_)
			return;
		try {
			draw_frame(done);
		} catch (const std::bad_alloc &) {
		}
	}

	void clear()
	{
		if (drawn_) {
			std::fputs("\r\x1b[K", stderr);
			std::fflush(stderr);
		}
	}

private:
	bool shown_, drawn_ = false;
	std::int64_t total_;
	std::chrono::steady_clock::time_point start_;

	void draw_frame(std::int64_t done)
	{
		const double secs = std::chrono::duration<double>(
		    std::chrono::steady_clock::now() - start_).count();
		const double rate = secs > 0 ? static_cast<double>(done) / secs : 0;
		char tail[96];
		if (rate > 0 && done < total_)
			std::snprintf(tail, sizeof tail, "  %s/s  %s left",
				      human(rate).c_str(),
				      duration(static_cast<double>(total_ - done) /
					       rate).c_str());
		else
			std::snprintf(tail, sizeof tail, "  %s/s",
				      human(rate).c_str());
		const std::string counts = " " + std::to_string(done) + "/" +
					   std::to_string(total_) + tail;
		const int width = std::max(10, columns() - 3 -
						   static_cast<int>(counts.size()));
		const int filled = static_cast<int>(
		    static_cast<double>(width) * static_cast<double>(done) /
		    static_cast<double>(std::max<std::int64_t>(total_, 1)));
		std::string bar = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
				  std::string(static_cast<std::size_t>(width - filled), '.') +
				  "]" + counts + "\x1b[K";
		std::fputs(bar.c_str(), stderr);
		std::fflush(stderr);
		drawn_ = true;
	}

	static int columns()
	{
		struct winsize ws;
		if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20)
			return ws.ws_col;
		return 80;
	}
	static std::string human(double v)
	{
		char b[32];
		if (v >= 1e6)
			std::snprintf(b, sizeof b, "%.1fM", v / 1e6);
		else if (v >= 1e3)
			std::snprintf(b, sizeof b, "%.1fk", v / 1e3);
		else
			std::snprintf(b, sizeof b, "%.0f", v);
		return b;
	}
	static std::string duration(double s)
	{
		char b[32];
		const auto t = static_cast<long long>(s + 0.5);
		if (t >= 3600)
			std::snprintf(b, sizeof b, "%lldh%02lldm", t / 3600,
				      t / 60 % 60);
		else if (t >= 60)
			std::snprintf(b, sizeof b, "%lldm%02llds", t / 60, t % 60);
		else
			std::snprintf(b, sizeof b, "%llds", t);
		return b;
	}
};

int run(int argc, char **argv)
{
	const options o = parse(argc, argv);
	io_setup io;
	if (o.file != nullptr)
		open_user_file(o.file, io);

	catch_signals();
	scratch files;
	if (!make_scratch(files, io))
		return exit_failed;

	vkref_set_fault_handler(report_fault);
	if (const int rc = vkref_start(static_cast<int>(o.cpus))) {
		std::fprintf(stderr, "%s: cannot start the kernel: %s\n", prog,
			     std::strerror(rc));
		return exit_failed;
	}

	const auto n = static_cast<std::size_t>(o.threads);
	const std::int64_t per_group = std::int64_t{o.threads} * o.iterations;
	const std::int64_t total = 2 * per_group;
	std::printf("%s: reference kernel with %s; %s and %s, %s each, %lld "
		    "in all; checked mode %s\n"
		    "  reading %s outside the kernel\n",
		    prog, count_of(o.cpus, "virtual CPU", "virtual CPUs").c_str(),
		    count_of(o.threads, "kernel-side thread", "kernel-side threads").c_str(),
		    count_of(o.threads, "host worker thread", "host worker threads").c_str(),
		    count_of(o.iterations, "iteration", "iterations").c_str(),
		    static_cast<long long>(total),
		    veskuser_check_active() ? "on" : "off", io.name.c_str());
	std::fflush(stdout);

	const std::size_t wanted = 2 * n;
	std::vector<std::unique_ptr<tally>> sides, workers;
	thread_pool pool(wanted);
	std::atomic<std::size_t> finished{0};
	const char *start_error = nullptr;
	for (std::size_t i = 0; i < n && start_error == nullptr; i++) {
		try {
			sides.push_back(std::make_unique<tally>());
			workers.push_back(std::make_unique<tally>());
			tally &side = *sides.back(), &worker = *workers.back();
			start_error = pool.start([&, i] {
				kernel_side(static_cast<int>(i), o.iterations, io, side);
				finished++;
			});
			if (start_error == nullptr)
				start_error = pool.start([&] {
					host_worker(o.iterations, worker);
					finished++;
				});
		} catch (const std::bad_alloc &) {
			start_error = std::strerror(ENOMEM);
		}
	}
	if (start_error != nullptr)
		stopping = true;

	auto done_so_far = [&] {
		std::int64_t d = 0;
		for (const auto *group : {&sides, &workers})
			for (const auto &t : *group)
				d += t->done.load(std::memory_order_relaxed);
		return d;
	};
	// Threads leave their loops early when stopping; until they are all
	// done, the bar is redrawn five times a second.
	progress_bar bar(o.progress || isatty(STDERR_FILENO), total);
	while (finished.load() < pool.size()) {
		bar.draw(done_so_far());
		for (int i = 0; i < 20 && finished.load() < pool.size(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	const std::size_t started = pool.size();
	pool.join();
	bar.draw(done_so_far());
	bar.clear();

	vkref_stats st{};
	vkref_get_stats(&st);
	const int stop_rc = vkref_stop();

	if (start_error != nullptr) {
		std::fprintf(stderr, "%s: could not start thread %zu of %zu (%s); "
			     "stopped the %zu that started and removed the "
			     "scratch files\n", prog, started + 1, wanted,
			     start_error, started);
		return exit_failed;
	}
	if (const int sig = stop_signal.load()) {
		std::fprintf(stderr, "%s: interrupted by %s after %lld of %lld "
			     "iterations; stopped the kernel and removed the "
			     "scratch files\n", prog,
			     sig == SIGINT ? "SIGINT" : "SIGTERM",
			     static_cast<long long>(done_so_far()),
			     static_cast<long long>(total));
		return 128 + sig;
	}

	tally all;
	std::int64_t handoffs = 0, lwps = 0;
	for (const auto *group : {&sides, &workers})
		for (const auto &t : *group) {
			all.locks_carried += t->locks_carried;
			all.reads += t->reads;
			all.bytes += t->bytes;
			all.translated += t->translated;
			all.refused += t->refused;
			if (t->failures && all.failures == 0)
				all.first_failure = t->first_failure;
			all.failures += t->failures;
		}
	for (const auto &t : sides)
		handoffs += t->done.load();
	for (const auto &t : workers)
		lwps += t->done.load();
	lwps -= all.refused;

	std::printf("  hand-offs   %lld out of the kernel and back in, each "
		    "thread's 1 to 3 kernel locks retaken from its cookie "
		    "(%lld lock holds in all)\n",
		    static_cast<long long>(handoffs),
		    static_cast<long long>(all.locks_carried));
	std::printf("  host I/O    %s of %s outside the kernel, %lld bytes\n",
		    count_of(all.reads, "read", "reads").c_str(), io.name.c_str(),
		    static_cast<long long>(all.bytes));
	std::printf("  errors      open(\"%s\") failed %s: host ENOENT (%d) -> "
		    "kernel VESK_ENOENT (%d)\n",
		    io.missing.c_str(), count_of(all.translated, "time", "times").c_str(),
		    ENOENT, veskuser_component_errtrans(ENOENT));
	std::printf("  lwps        %lld created, read back, switched away and "
		    "back, released", static_cast<long long>(lwps));
	if (all.refused != 0)
		std::printf("; %lld refused by the kernel, skipped",
			    static_cast<long long>(all.refused));
	std::printf("\n");
	std::printf("  scheduling  at most %s inside at once on %s; counter "
		    "under the big lock %lld of %lld\n",
		    count_of(st.inside_max, "thread", "threads").c_str(),
		    count_of(st.ncpu, "CPU", "CPUs").c_str(),
		    static_cast<long long>(locked_counter),
		    static_cast<long long>(per_group));

	std::vector<std::string> broken;
	if (all.failures)
		broken.push_back(count_of(all.failures, "thread check", "thread checks") +
				 " failed, first: " + all.first_failure);
	if (handoffs != per_group || lwps + all.refused != per_group)
		broken.emplace_back("some round trips did not run");
	if (all.refused != 0)
		broken.push_back("the kernel refused " +
				 count_of(all.refused, "lwp", "lwps"));
	if (locked_counter != per_group)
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
		return exit_failed;
	std::printf("all checks held\n");
	return exit_held;
}

}  // namespace

// A run that runs out of memory where it cannot go on fails like any other:
// one line, and status 1.  The threads are stopped and the scratch files
// removed on the way out.
int main(int argc, char **argv)
{
	try {
		return run(argc, argv);
	} catch (const std::bad_alloc &) {
		static const char line[] = "veskuser-demo: out of memory\n";
		(void)!write(STDERR_FILENO, line, sizeof line - 1);
		return exit_failed;
	}
}
