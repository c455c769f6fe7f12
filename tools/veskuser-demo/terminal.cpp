// SPDX-License-Identifier: BSD-2-Clause
// veskuser-demo's terminal: the width of a line, text wrapped to it,
// numbers as a person reads them, and the progress bar.
//
// Every line the demo prints fits min(80, the terminal's width) columns;
// the bar keeps off the line's end, and nothing but the bar's own line is
// ever redrawn.  Stderr is shared by the bar and the kernel's fault
// reports, which come on the kernel-side threads: a report clears the
// bar's line first, and the next frame draws the bar again below it.

#include "demo.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iterator>
#include <mutex>
#include <new>

#include <sys/ioctl.h>
#include <unistd.h>

namespace demo {
namespace {

std::mutex stderr_mutex;
bool bar_on_line = false;  // under stderr_mutex
std::atomic<bool> resized{false};  // SIGWINCH since the bar last looked

extern "C" void on_resize(int) { resized.store(true); }

void clear_bar_line()
{
	if (bar_on_line)
		std::fputs("\r\x1b[K", stderr);
	bar_on_line = false;
}

std::string right(const std::string &s, std::size_t width)
{
	return std::string(width - std::min(width, s.size()), ' ') + s;
}
// At most six characters.
std::string human(double v)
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
std::string duration(double s)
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

}  // namespace

int width_of(int fd)
{
	struct winsize ws;
	const int cols = ioctl(fd, TIOCGWINSZ, &ws) == 0 ? ws.ws_col : 0;
	return cols > 0 ? std::min(cols, widest) : widest;
}

void complain(const text &what)
{
	text line(std::string(prog) + ":");
	line << what;
	std::fputs(line.lines(width_of(STDERR_FILENO), 2).c_str(), stderr);
}

std::string quoted(const char *s) { return std::string("'") + s + "'"; }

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

std::string count_of(std::int64_t n, const char *one, const char *many)
{
	return grouped(n) + " " + (n == 1 ? one : many);
}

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

std::atomic<long> faults_seen;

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

progress_bar::progress_bar(bool shown, std::int64_t per_group)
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

void progress_bar::draw(std::int64_t sides, std::int64_t workers) noexcept
{
	if (!shown_)
		return;
	try {
		draw_frame(sides, workers);
	} catch (const std::bad_alloc &) {
	}
}

void progress_bar::clear()
{
	const std::lock_guard<std::mutex> hold(stderr_mutex);
	clear_bar_line();
	std::fflush(stderr);
}

// The widest fields that leave the bar some room, on one line that
// keeps off the last column, where some terminals wrap at once, and
// leaves two more for the ^C a terminal echoes where the line ends:
// wrapped, it would put the bar's line out of reach of the clear.
void progress_bar::lay_out()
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
void progress_bar::measure(double t, std::int64_t sides, std::int64_t workers)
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

void progress_bar::draw_frame(std::int64_t sides, std::int64_t workers)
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

}  // namespace demo
