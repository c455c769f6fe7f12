// SPDX-License-Identifier: BSD-2-Clause
// stall.cpp - a stall: every thread in the kernel asleep with no deadline,
// none inside, coming in or stepped out, for VKREF_STALL seconds.  It is
// reported once, as a fault of vkref_sleep's, and when the handler
// returns, each of its sleepers returns EDEADLK.
//
// What holds:
// - `awake` counts the threads in the kernel (let in by vkref_enter or
//   hyp_schedule, and not left) that are not asleep with no deadline; a
//   wakeup counts its sleeper back in, so a sleeper on its way in is
//   awake.  It changes on the ways in and out and into sleep, never on a
//   step out and back.
// - `era` moves at every change of `awake` to or from 0, before it counts
//   up from 0 and after it counts down to 0: a watcher that sees awake at
//   0 in the same era twice saw it at 0 all along.
// - Only sleepers with no deadline watch, every stall_watch_ns, without
//   any lock of the kernel's held; the first to see an era of 0 last for
//   VKREF_STALL reports it, and takes its sleepers, so that it is reported
//   once.

#include "vkref_int.h"
#include "wait.h"
#include "veskuser_env.h"
#include "veskuser_site.h"

#include <atomic>
#include <cstdint>
#include <cstdio>

#include <pthread.h>
#include <unistd.h>

namespace vkref {
namespace {

constexpr long long ns_per_s = 1000000000;
constexpr long long default_stall_ns = 10 * ns_per_s;
// Written by a start before the running bit is published: read by threads
// let in since.
long long stall_ns = default_stall_ns;
std::atomic<std::uint32_t> stall_run;
std::atomic<int> awake;
std::atomic<std::uint32_t> era;

pthread_mutex_t watch_mutex = PTHREAD_MUTEX_INITIALIZER;
bool watching;
std::uint32_t watched_era;
long long watched_since_ns;

void count_up()
{
	if (awake.load() == 0)
		era.fetch_add(1);
	awake.fetch_add(1);
}

void count_down()
{
	if (awake.fetch_sub(1) == 1)
		era.fetch_add(1);
}

// Seconds with a decimal fraction ("10", "0.5", ".25", "3."), to the
// nanosecond, at most a billion.
bool parse_seconds(const char *v, long long &ns)
{
	long long whole = 0, frac = 0, scale = ns_per_s / 10;
	bool digits = false;
	for (; *v >= '0' && *v <= '9'; v++, digits = true)
		if ((whole = whole * 10 + (*v - '0')) > ns_per_s)
			return false;
	if (*v == '.')
		for (v++; *v >= '0' && *v <= '9'; v++, digits = true) {
			frac += (*v - '0') * scale;
			scale /= 10;
		}
	if (*v != '\0' || !digits)
		return false;
	ns = whole * ns_per_s + frac;
	return true;
}

void say(const char *line, int n)
{
	if (n > 0 && write(STDERR_FILENO, line, static_cast<std::size_t>(n)) != n) {
		// Nothing to do: the default stands either way.
	}
}

void report()
{
	stalled s;
	stall_take(s);
	if (s.n == 0)
		return;
	char text[2048];
	const long long slept = now_ns() - s.latest_ns;
	int at = std::snprintf(text, sizeof text,
			       "stall: %d thread(s) asleep for %lld.%lld s with no "
			       "deadline, none inside, coming in or stepped out: ",
			       s.n, slept / ns_per_s, slept % ns_per_s / (ns_per_s / 10));
	for (int i = 0; i < s.nshown && at > 0 && at < static_cast<int>(sizeof text); i++) {
		char site[192];
		vkref_site::site_name(s.shown[i].site, site, sizeof site);
		at += std::snprintf(text + at, sizeof text - static_cast<std::size_t>(at),
				    "%sthread %d on %p at %s", i > 0 ? "; " : "",
				    s.shown[i].tid, s.shown[i].wchan, site);
	}
	if (s.n > s.nshown && at > 0 && at < static_cast<int>(sizeof text))
		std::snprintf(text + at, sizeof text - static_cast<std::size_t>(at),
			      "; and %d more", s.n - s.nshown);
	fault("vkref_sleep", "%s", text);
	stall_release(s);
	era.fetch_add(1);  // whatever comes next is another stall
}

}  // namespace

void stall_start()
{
	stall_ns = default_stall_ns;
	if (const char *v = veskuser_env::variable("VKREF_STALL")) {
		if (!parse_seconds(v, stall_ns)) {
			stall_ns = default_stall_ns;
			char shown[veskuser_env::shown_most + 4];
			veskuser_env::shown(v, shown);
			char line[200];
			say(line, std::snprintf(line, sizeof line,
						"vkref: VKREF_STALL='%s' is not a number of "
						"seconds, such as 10 or 0.5, or 0 for none; "
						"a stall is reported after 10 s\n", shown));
		}
	}
	std::uint32_t run = stall_run.load(std::memory_order_relaxed) + 1;
	stall_run.store(run + (run == 0), std::memory_order_relaxed);
	awake.store(0);
	era.fetch_add(1);
}

void stall_entered()
{
	const std::uint32_t run = stall_run.load(std::memory_order_relaxed);
	if (self.present_in == run)
		return;
	self.present_in = run;
	count_up();
}

void stall_left()
{
	const bool counted =
	    self.present_in == stall_run.load(std::memory_order_relaxed);
	self.present_in = 0;
	if (counted)
		count_down();
}

bool stall_counts_me()
{
	return self.present_in == stall_run.load(std::memory_order_relaxed);
}

void stall_asleep() { count_down(); }
void stall_woken() { count_up(); }

long long stall_watch_ns()
{
	if (stall_ns == 0)
		return 0;
	const long long every = stall_ns / 8;
	return every < 10000000 ? 10000000 : every > 250000000 ? 250000000 : every;
}

void stall_watch()
{
	if (stall_ns == 0)
		return;
	const std::uint32_t e = era.load();
	if (awake.load() != 0 || cpus_busy() != 0)
		return;
	const long long now = now_ns();
	pthread_mutex_lock(&watch_mutex);
	bool due = false;
	if (!watching || watched_era != e) {
		watching = true;
		watched_era = e;
		watched_since_ns = now;
	} else if (now - watched_since_ns >= stall_ns) {
		watching = false;  // a sleeper later is another stall's
		due = true;
	}
	pthread_mutex_unlock(&watch_mutex);
	if (due && era.load() == e)
		report();
}

void stall_lock_all() { pthread_mutex_lock(&watch_mutex); }
void stall_unlock_all() { pthread_mutex_unlock(&watch_mutex); }

// The forking thread alone is left, and awake if it was in.
void stall_after_fork()
{
	awake.store(stall_counts_me() ? 1 : 0);
	era.fetch_add(1);
	pthread_mutex_unlock(&watch_mutex);
}

}  // namespace vkref
