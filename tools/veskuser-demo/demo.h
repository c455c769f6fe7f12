/* SPDX-License-Identifier: BSD-2-Clause */
// What veskuser-demo's files share, but for the workload's records
// (workload.h): its name, limits and exit statuses, the terminal's text
// and progress bar, the files and the stop signals.  Each is defined once,
// in the file that does its job:
//   workload.cpp  the seven calls, driven by kernel-side and host threads
//   run.cpp       the run and its kernel: threads, the plan, the report
//   options.cpp   options and usage
//   terminal.cpp  widths, text, the progress bar, stderr shared with the
//                 kernel's fault reports
//   scratch.cpp   scratch files, the user's file, the stop signals
// The demo uses nothing but the library, the reference kernel and the C
// and C++ runtimes.
#ifndef VESKUSER_DEMO_H
#define VESKUSER_DEMO_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/types.h>

namespace demo {

inline constexpr char prog[] = "veskuser-demo";

// Exit statuses, as --help states them.
inline constexpr int exit_held = 0, exit_failed = 1, exit_usage = 2;

inline constexpr long max_threads = 256, max_iterations = 100000000;

// --- Options (options.cpp) ---

struct options {
	long threads = 4;
	long cpus = 2;
	long iterations = 50000;
	bool progress = false;
	const char *file = nullptr;
};

// The options on the command line; --help, or a usage error, ends the
// program here.
options parse(int argc, char **argv);

// --- Lines of text (terminal.cpp) ---

// Every line the demo prints fits min(80, the terminal's width) columns.
inline constexpr int widest = 80;

// The columns a line on fd may take: its terminal's, at most `widest`,
// or `widest` where fd is no terminal or it does not say.
int width_of(int fd);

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
void complain(const text &what);

std::string quoted(const char *s);
// 1234567 as "1,234,567".
std::string grouped(std::int64_t n);
// "1 thread", "2,000 threads".
std::string count_of(std::int64_t n, const char *one, const char *many);
// A size in bytes, in binary units from 1 KiB on.
std::string size_of(std::int64_t n);

// Stderr is shared by the progress bar and the kernel's fault reports;
// report_fault is the kernel's fault handler, and counts them here.
extern std::atomic<long> faults_seen;
void report_fault(const char *entry, const char *fault);

// One line on stderr, redrawn in place: the bar, the round trips done, the
// rate and the time left.  Its layout is made for the terminal's width, and
// made again only when that changes, so the bar keeps one width; a narrow
// terminal gets fewer fields, never a line that wraps.
class progress_bar {
public:
	progress_bar(bool shown, std::int64_t per_group);
	// A frame that finds no memory is skipped.
	void draw(std::int64_t sides, std::int64_t workers) noexcept;
	void clear();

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

	void lay_out();
	void measure(double t, std::int64_t sides, std::int64_t workers);
	void draw_frame(std::int64_t sides, std::int64_t workers);
};

// --- Scratch files and signals (scratch.cpp) ---

// The file the kernel-side threads read, and a path that never exists.
struct io_setup {
	int fd = -1;
	std::string name;      // as the user gave it; empty for the scratch file
	std::string missing;   // a path that never exists
	off_t size = 0;        // at the start; 0 where the size is not known
};

// Removed with the object, however the run ends.
struct scratch {
	std::string dir, file;

	~scratch();
};

// The user's file, checked and opened into io; one that cannot be used
// ends the program with exit_usage.
void open_user_file(const char *name, io_setup &io);
// A scratch directory with a path in it that never exists, and the data
// file if the user gave none; false, having said why, if it cannot be made.
bool make_scratch(scratch &s, io_setup &io);

extern std::atomic<int> stop_signal;  // the signal that asked us to stop
extern std::atomic<bool> stopping;
// SIGHUP, SIGINT, SIGPIPE and SIGTERM ask the run to stop.
void catch_signals();
const char *signal_name(int sig);

}  // namespace demo

#endif
