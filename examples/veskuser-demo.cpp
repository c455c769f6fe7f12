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
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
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

// --- Lines of text ---

// Every line the demo prints fits min(80, the terminal's width) columns.
constexpr int widest = 80;

// The columns a line on fd may take: its terminal's, at most `widest`,
// or `widest` where fd is no terminal or it does not say.
int width_of(int fd)
{
	struct winsize ws;
	const int cols = ioctl(fd, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
	return cols > 0 ? std::min(cols, widest) : widest;
}

// A paragraph, to be wrapped.  Fixed text (a const char *) may break at
// its spaces; a std::string piece (a number with its unit, a name or a
// value the user gave) is kept whole on one line.
class text {
public:
	text() = default;
	explicit text(std::string first) { pieces_.push_back(std::move(first)); }

	text &operator<<(const char *words)
	{
		while (*words != '\0') {
			const std::size_t n = std::strcspn(words, " ");
			if (n != 0)
				pieces_.emplace_back(words, n);
			words += n + (words[n] == ' ');
		}
		return *this;
	}
	text &operator<<(std::string whole)
	{
		if (!whole.empty())
			pieces_.push_back(std::move(whole));
		return *this;
	}
	text &operator<<(const text &more)
	{
		pieces_.insert(pieces_.end(), more.pieces_.begin(), more.pieces_.end());
		return *this;
	}

	// Lines of at most width columns, broken only between pieces, those
	// after the first indented.  A piece too long for any line stands on
	// one of its own.
	std::string lines(int width, std::size_t indent) const
	{
		const auto room = static_cast<std::size_t>(std::max(width, 1));
		std::string out, line;
		for (const std::string &piece : pieces_) {
			if (line.size() > indent &&
			    line.size() + 1 + piece.size() > room) {
				out += line + "\n";
				line.clear();
			}
			if (line.empty())
				line.assign(out.empty() ? 0 : indent, ' ');
			else
				line += ' ';
			line += piece;
		}
		return out + line + "\n";
	}

private:
	std::vector<std::string> pieces_;
};

// A message on stderr, after the program's name.
void complain(const text &what)
{
	text line(std::string(prog) + ":");
	line << what;
	std::fputs(line.lines(width_of(STDERR_FILENO), 2).c_str(), stderr);
}

// Usage errors end with the hint; a file that cannot be used is no usage
// error, and --help would not help with it.
[[noreturn]] void bad_usage(text what)
{
	complain(what << std::string("(try --help)"));
	std::exit(exit_usage);
}

[[noreturn]] void bad_file(const text &what)
{
	complain(what);
	std::exit(exit_usage);
}

std::string quoted(const char *s) { return std::string("'") + s + "'"; }

// 1234567 as "1,234,567".
std::string grouped(std::int64_t n)
{
	const std::string digits = std::to_string(n);
	std::string out;
	for (std::size_t i = 0; i < digits.size(); i++) {
		if (i != 0 && digits[i - 1] != '-' && (digits.size() - i) % 3 == 0)
			out += ',';
		out += digits[i];
	}
	return out;
}

// "1 thread", "2,000 threads".
std::string count_of(std::int64_t n, const char *one, const char *many)
{
	return grouped(n) + " " + (n == 1 ? one : many);
}

// A size in bytes, in binary units from 1 KiB on.
std::string size_of(std::int64_t n)
{
	if (n < 1024)
		return count_of(n, "byte", "bytes");
	static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB"};
	double v = static_cast<double>(n) / 1024;
	std::size_t u = 0;
	while (v >= 1023.95 && u + 1 < std::size(units)) {
		v /= 1024;
		u++;
	}
	char b[32];
	std::snprintf(b, sizeof b, "%.1f %s", v, units[u]);
	return b;
}

// --- Arguments ---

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

// --- Interruption ---

// The signals that stop a run, and yet let it stop the kernel and remove
// its scratch files: a hangup and a closed pipe end it as ^C does.
constexpr struct {
	int sig;
	const char *name;
} stop_signals[] = {
	{SIGHUP, "SIGHUP"}, {SIGINT, "SIGINT"}, {SIGPIPE, "SIGPIPE"},
	{SIGTERM, "SIGTERM"},
};

std::atomic<int> stop_signal{0};  // the signal that asked us to stop
std::atomic<bool> stopping{false};
std::atomic<bool> resized{false};  // SIGWINCH since the bar last looked

extern "C" void on_signal(int sig)
{
	stop_signal.store(sig);
	stopping.store(true);
}

extern "C" void on_resize(int) { resized.store(true); }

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

// --- The run ---

std::atomic<long> faults_seen;

// Stderr is shared by the progress bar and the kernel's fault reports,
// which come on the kernel-side threads: a report clears the bar's line
// first, and the next frame draws the bar again below it.
std::mutex stderr_mutex;
bool bar_on_line = false;  // under stderr_mutex

void clear_bar_line()
{
	if (bar_on_line)
		std::fputs("\r\x1b[K", stderr);
	bar_on_line = false;
}

// No allocation here: the thread that reports may be short of memory.
void report_fault(const char *entry, const char *fault)
{
	{
		const std::lock_guard<std::mutex> hold(stderr_mutex);
		clear_bar_line();
		std::fprintf(stderr, "%s: kernel fault: %s: %s\n", prog, entry,
			     fault);
	}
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
	std::string name;      // as the user gave it; empty for the scratch file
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
#ifdef VESKUSER_DEMO_FAULT
	// Built so for a test alone: one unlock too many, which the kernel
	// reports and refuses, so that only the verdict on faults can see it.
	if (id == 0)
		vkref_unlock();
#endif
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

// One line on stderr, redrawn in place: the bar, the round trips done, the
// rate and the time left.  Its layout is made for the terminal's width, and
// made again only when that changes, so the bar keeps one width; a narrow
// terminal gets fewer fields, never a line that wraps.
class progress_bar {
public:
	progress_bar(bool shown, std::int64_t per_group)
	    : shown_(shown), per_group_(per_group), total_(2 * per_group),
	      start_(clock::now())
	{
		if (!shown_)
			return;
		struct sigaction sa = {};
		sa.sa_handler = on_resize;
		sa.sa_flags = SA_RESTART;
		sigemptyset(&sa.sa_mask);
		sigaction(SIGWINCH, &sa, nullptr);
		lay_out();
		window_.reserve(16);
	}

	// A frame that finds no memory is skipped.
	void draw(std::int64_t sides, std::int64_t workers) noexcept
	{
		if (!shown_)
			return;
		try {
			draw_frame(sides, workers);
		} catch (const std::bad_alloc &) {
		}
	}

	void clear()
	{
		const std::lock_guard<std::mutex> hold(stderr_mutex);
		clear_bar_line();
		std::fflush(stderr);
	}

private:
	using clock = std::chrono::steady_clock;
	// No rate for the first second, while the threads start; after it,
	// rates over the last two seconds.
	static constexpr double settle = 1, span = 2;

	struct sample {
		double t;
		std::int64_t sides, workers;
	};
	struct layout {
		int cells;  // the bar's; 0 where not even a bar fits
		bool counts, percent, rate, left;
	};

	bool shown_;
	std::int64_t per_group_, total_;
	clock::time_point start_;
	layout lay_{};
	std::vector<sample> window_;
	double rate_ = -1;         // round trips a second; -1 not yet known
	bool counting_ = false;    // end_ is known
	double end_ = 0, last_ = 0;
	int ended_ = 0;            // groups done
	double phase_ = 0;         // since when that many are

	// The widest fields that leave the bar some room, on one line that
	// keeps off the last column, where some terminals wrap at once, and
	// leaves two more for the ^C a terminal echoes where the line ends:
	// wrapped, it would put the bar's line out of reach of the clear.
	void lay_out()
	{
		const int room = width_of(STDERR_FILENO) - 3;
		const int counts = 2 + 2 * static_cast<int>(grouped(total_).size());
		const int percent = 5, rate = 10, left = 13;
		const struct {
			int min_cells, fields;
			bool counts, percent, rate, left;
		} choices[] = {
			{10, counts + rate + left, true, false, true, true},
			{8, percent + rate + left, false, true, true, true},
			{8, percent + left, false, true, false, true},
			{8, percent, false, true, false, false},
			{1, 0, false, false, false, false},
		};
		lay_ = layout{};
		for (const auto &c : choices)
			if (room - 2 - c.fields >= c.min_cells) {
				lay_ = {room - 2 - c.fields, c.counts, c.percent,
					c.rate, c.left};
				return;
			}
	}

	// The groups share the host's CPUs, and a round trip costs either
	// about the same, so once one group is done the other speeds up by
	// about the rate the first had: the time left is what both have left
	// at the rate of both.  The rates come from the window since a group
	// last ended.  The time shown counts down to a projected end that
	// follows the estimates smoothly: later by less than the time that
	// passes, so that it never goes back up, and sooner by at most as
	// much, so that it comes down steadily.
	void measure(double t, std::int64_t sides, std::int64_t workers)
	{
		const double since = t - last_;
		last_ = t;
		const int ended = (sides >= per_group_) + (workers >= per_group_);
		if (ended != ended_) {
			ended_ = ended;
			phase_ = t;
		}
		window_.push_back({t, sides, workers});
		while (window_.size() > 2 && t - window_[1].t >= span)
			window_.erase(window_.begin());
		const sample &old = window_.front();
		if (t < settle || t <= old.t)
			return;
		rate_ = static_cast<double>(sides + workers - old.sides - old.workers) /
			(t - old.t);

		const sample &base = *std::find_if(
		    window_.begin(), window_.end(),
		    [this](const sample &s) { return s.t >= phase_; });
		const double dt = t - base.t;
		if (dt < settle)
			return;
		double left = 0, rate = 0;
		for (const auto &[now, then] : {std::pair{sides, base.sides},
						std::pair{workers, base.workers}}) {
			if (now >= per_group_)
				continue;
			if (now == then)
				return;  // stalled: the countdown goes on
			left += static_cast<double>(per_group_ - now);
			rate += static_cast<double>(now - then) / dt;
		}
		if (!counting_)
			end_ = t + left / rate;
		else
			end_ += std::clamp(0.5 * (t + left / rate - end_), -since,
					   0.9 * since);
		counting_ = true;
	}

	void draw_frame(std::int64_t sides, std::int64_t workers)
	{
		if (resized.exchange(false))
			lay_out();
		const double t = std::chrono::duration<double>(clock::now() - start_).count();
		measure(t, sides, workers);
		const std::int64_t done = sides + workers;
		std::string line = "\r";
		if (lay_.cells > 0) {
			const auto cells = static_cast<std::size_t>(lay_.cells);
			const auto filled = static_cast<std::size_t>(
			    static_cast<double>(cells) * static_cast<double>(done) /
			    static_cast<double>(total_));
			line += "[" + std::string(filled, '#') +
				std::string(cells - filled, '.') + "]";
		}
		if (lay_.counts) {
			const std::string all = grouped(total_);
			line += " " + right(grouped(done), all.size()) + "/" + all;
		}
		if (lay_.percent)
			line += " " + right(std::to_string(100 * done / total_) + "%", 4);
		if (lay_.rate)
			line += "  " + right(rate_ >= 0 ? human(rate_) + "/s" : "", 8);
		if (lay_.left && counting_ && done < total_)
			line += "  " + right(duration(end_ - t), 6) + " left";
		line.erase(line.find_last_not_of(' ') + 1);
		line += "\x1b[K";

		const std::lock_guard<std::mutex> hold(stderr_mutex);
		std::fputs(line.c_str(), stderr);
		std::fflush(stderr);
		bar_on_line = true;
	}

	static std::string right(const std::string &s, std::size_t width)
	{
		return std::string(width - std::min(width, s.size()), ' ') + s;
	}
	// At most six characters.
	static std::string human(double v)
	{
		char b[32];
		if (v >= 999.95e6)
			std::snprintf(b, sizeof b, "%.1fG", std::min(v / 1e9, 999.9));
		else if (v >= 999.95e3)
			std::snprintf(b, sizeof b, "%.1fM", v / 1e6);
		else if (v >= 999.5)
			std::snprintf(b, sizeof b, "%.1fk", v / 1e3);
		else
			std::snprintf(b, sizeof b, "%.0f", v);
		return b;
	}
	// Whole seconds, rounded up: "0s" never shows while work is left.  At
	// most six characters.
	static std::string duration(double s)
	{
		char b[32];
		const auto t = std::max(1LL, static_cast<long long>(std::ceil(s)));
		if (t >= 100 * 3600)
			std::snprintf(b, sizeof b, ">99h");
		else if (t >= 3600)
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
		complain(text() << "cannot start the kernel:" << std::strerror(rc));
		return exit_failed;
	}

	// The scratch file is gone once the run ends: it goes by no path.
	const bool own_data = io.name.empty();
	const int width = width_of(STDOUT_FILENO);
	const auto n = static_cast<std::size_t>(o.threads);
	const std::int64_t per_group = std::int64_t{o.threads} * o.iterations;
	const std::int64_t total = 2 * per_group;
	text plan(std::string(prog) + ":");
	plan << "reference kernel with"
	     << count_of(o.cpus, "virtual CPU", "virtual CPUs") + ";"
	     << count_of(o.threads, "kernel-side thread", "kernel-side threads")
	     << "and"
	     << count_of(o.threads, "host worker thread", "host worker threads") + ","
	     << count_of(o.iterations, "iteration", "iterations") << "each,"
	     << grouped(total) << "in all, reading";
	if (own_data)
		plan << "a scratch file";
	else
		plan << io.name;
	plan << "outside the kernel;"
	     << std::string("checked mode ") + (veskuser_check_active() ? "on" : "off");
	std::fputs(plan.lines(width, 2).c_str(), stdout);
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

	auto done_in = [](const std::vector<std::unique_ptr<tally>> &group) {
		std::int64_t d = 0;
		for (const auto &t : group)
			d += t->done.load(std::memory_order_relaxed);
		return d;
	};
	// Threads leave their loops early when stopping; until they are all
	// done, the bar is redrawn five times a second.
	progress_bar bar(o.progress || isatty(STDERR_FILENO), per_group);
	while (finished.load() < pool.size()) {
		bar.draw(done_in(sides), done_in(workers));
		for (int i = 0; i < 20 && finished.load() < pool.size(); i++)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	const std::size_t started = pool.size();
	pool.join();
	bar.draw(done_in(sides), done_in(workers));
	bar.clear();

	vkref_stats st{};
	vkref_get_stats(&st);
	const int stop_rc = vkref_stop();

	if (start_error != nullptr) {
		complain(text() << "could not start thread"
			 << grouped(static_cast<std::int64_t>(started + 1)) << "of"
			 << grouped(static_cast<std::int64_t>(wanted))
			 << "(" + std::string(start_error) + ");" << "stopped the"
			 << grouped(static_cast<std::int64_t>(started))
			 << "that started and removed the scratch files");
		return exit_failed;
	}
	// Stopped by a signal while it ran; or, all done, by one that came
	// before the report was out, a closed pipe as it printed it above all.
	auto interrupted = [&](int sig) {
		const std::int64_t done = done_in(sides) + done_in(workers);
		const std::string name = signal_name(sig);
		text what;
		if (done < total)
			what << "interrupted by" << name << "after" << grouped(done)
			     << "of" << count_of(total, "iteration", "iterations") + ";";
		else if (sig == SIGPIPE)
			what << "finished all"
			     << count_of(total, "iteration", "iterations") + ","
			     << "but lost its reader (SIGPIPE) before the report was out;";
		else
			what << "finished all"
			     << count_of(total, "iteration", "iterations") + ","
			     << "but was stopped by" << name
			     << "before the report was out;";
		complain(what << "stopped the kernel and removed the scratch files");
		return 128 + sig;
	};
	if (const int sig = stop_signal.load())
		return interrupted(sig);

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

	// The report: a label, and its text wrapped beside it.
	auto row = [&](const char *label, const text &what) {
		char head[16];
		std::snprintf(head, sizeof head, "  %-11s", label);
		text line{std::string(head)};
		line << what;
		std::fputs(line.lines(width, 14).c_str(), stdout);
	};
	row("hand-offs", text() << grouped(handoffs) << "out of the kernel and back in, each thread's"
		<< "1 to 3 kernel locks retaken from its cookie"
		<< "(" + count_of(all.locks_carried, "lock hold", "lock holds")
		<< "in all)");
	row("host I/O", text() << count_of(all.reads, "read", "reads") << "of"
		<< (own_data ? std::string("the scratch file") : io.name)
		<< "outside the kernel," << size_of(all.bytes));
	row("errors", text() << "open() of a missing path failed"
		<< count_of(all.translated, "time", "times") + ":" << "host"
		<< "ENOENT (" + std::to_string(ENOENT) + ")" << "-> kernel"
		<< "VESK_ENOENT (" + std::to_string(veskuser_component_errtrans(ENOENT)) + ")");
	text lwp_text;
	lwp_text << grouped(lwps) << "created, read back, switched away and back,";
	if (all.refused != 0)
		lwp_text << "released;" << grouped(all.refused)
			 << "refused by the kernel, skipped";
	else
		lwp_text << "released";
	row("lwps", lwp_text);
	row("scheduling", text() << "at most"
		<< count_of(st.inside_max, "thread", "threads") << "inside at once on"
		<< count_of(st.ncpu, "CPU", "CPUs") + ";"
		<< "counter under the big lock" << grouped(locked_counter) << "of"
		<< grouped(per_group));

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
		std::fputs((text() << "FAILED:" << b.c_str()).lines(width, 8).c_str(),
			   stdout);
	if (broken.empty())
		std::fputs("all checks held\n", stdout);
	std::fflush(stdout);
	if (const int sig = stop_signal.load())
		return interrupted(sig);
	return broken.empty() ? exit_held : exit_failed;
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
