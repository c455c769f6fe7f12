// SPDX-License-Identifier: BSD-2-Clause
// Profile mode's report: every site of every record copied, merged by site
// and call, and written as one text, on request and at exit.
//
// Invariant: the report only reads the records, by the rules of
// veskuser_profile.h, so it may run on any thread at any time beside their
// owners.  It allocates only its own copies and text, writes nothing until
// the text is whole, and a closed pipe is an error it returns, never a
// signal the process dies of.

#include <errno.h>
#include <langinfo.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "veskuser_profile.h"
#include "veskuser_site.h"

namespace veskuser_profile {

void (*copy_retried)(const site &s);

namespace {

struct figures {
	uintptr_t pc;
	uint8_t kind;
	int32_t locks_max;
	uint64_t count, total[2], max[2], made, freed;
	uint64_t hist[2][nbuckets];
};

// A consistent copy of one site, or after many tries against a busy
// owner the last one taken (each figure still whole).
void copy_site(const site &s, figures &f)
{
	for (int tries = 0;; tries++) {
		const uint32_t before = peek(s.seq);
		f.pc = s.pc;
		f.kind = s.kind;
		f.locks_max = peek(s.locks_max);
		f.count = 0;
		for (int w = 0; w < 2; w++) {
			f.total[w] = s.total[w].get();
			f.max[w] = s.max[w].get();
			for (int b = 0; b < nbuckets; b++)
				f.hist[w][b] = s.hist[w][b].get();
		}
		for (int b = 0; b < nbuckets; b++)
			f.count += f.hist[0][b];
		f.made = s.made.get();
		f.freed = s.freed.get();
		if (((before & 1) == 0 && peek(s.seq) == before) || tries == 10000)
			return;
		if (copy_retried != nullptr)
			copy_retried(s);
		if (tries % 64 == 63)
			sched_yield();
	}
}

void merge(figures &into, const figures &f)
{
	into.count += f.count;
	into.made += f.made;
	into.freed += f.freed;
	if (f.locks_max > into.locks_max)
		into.locks_max = f.locks_max;
	for (int w = 0; w < 2; w++) {
		into.total[w] += f.total[w];
		if (f.max[w] > into.max[w])
			into.max[w] = f.max[w];
		for (int b = 0; b < nbuckets; b++)
			into.hist[w][b] += f.hist[w][b];
	}
}

// Every site of every record, merged by (pc, kind); null on ENOMEM.
figures *gather(size_t &n)
{
	size_t cap = 16;
	n = 0;
	auto *all = static_cast<figures *>(malloc(cap * sizeof(figures)));
	auto *one = static_cast<figures *>(malloc(sizeof(figures)));
	if (all == nullptr || one == nullptr) {
		free(all);
		free(one);
		return nullptr;
	}
	for (const record *r = peek(records); r != nullptr; r = r->next) {
		const uint32_t used = peek(r->nsites);
		for (uint32_t i = 0; i < used; i++) {
			copy_site(r->sites[i], *one);
			size_t j = 0;
			while (j < n && (all[j].pc != one->pc || all[j].kind != one->kind))
				j++;
			if (j < n) {
				merge(all[j], *one);
				continue;
			}
			if (n == cap) {
				auto *more = static_cast<figures *>(
				    realloc(all, 2 * cap * sizeof(figures)));
				if (more == nullptr) {
					free(all);
					free(one);
					return nullptr;
				}
				all = more;
				cap *= 2;
			}
			all[n++] = *one;
		}
	}
	free(one);
	return all;
}

// p (of 100) of the stretches took at most this: the top of the bucket
// where that share is reached, or the longest, if shorter.
uint64_t percentile(const figures &f, int w, unsigned p)
{
	const uint64_t need = (f.count * p + 99) / 100;
	uint64_t seen = 0;
	for (int b = 0; b < nbuckets - 1; b++) {
		seen += f.hist[w][b];
		if (seen >= need && seen > 0) {
			const uint64_t top = b == 0 ? 0 : (uint64_t{1} << b) - 1;
			return top < f.max[w] ? top : f.max[w];
		}
	}
	return f.max[w];
}

// The report's text, built in a growing buffer.
struct text {
	char *buf;
	size_t len, cap;
	bool failed;

	void add(const char *s, size_t n)
	{
		if (failed)
			return;
		if (len + n > cap) {
			size_t want = cap * 2 > len + n ? cap * 2 : len + n;
			auto *more = static_cast<char *>(realloc(buf, want));
			if (more == nullptr) {
				failed = true;
				return;
			}
			buf = more;
			cap = want;
		}
		memcpy(buf + len, s, n);
		len += n;
	}
	void add(const char *s) { add(s, strlen(s)); }
	__attribute__((format(printf, 2, 3))) void addf(const char *fmt, ...)
	{
		char line[256];
		va_list ap;
		va_start(ap, fmt);
		const int n = vsnprintf(line, sizeof line, fmt, ap);
		va_end(ap);
		if (n > 0)
			add(line, static_cast<size_t>(n) < sizeof line
				      ? static_cast<size_t>(n)
				      : sizeof line - 1);
	}
	// A cell of `width` columns: UTF-8 counted by characters.
	void cell(const char *s, int width, bool right)
	{
		int cols = 0;
		for (const char *p = s; *p != '\0'; p++)
			cols += (static_cast<unsigned char>(*p) & 0xc0) != 0x80;
		if (!right)
			add(s);
		for (; cols < width; cols++)
			add(" ", 1);
		if (right)
			add(s);
	}
};

// The report's few characters beyond ASCII, µs and …, where the locale
// is UTF-8: the environment's (LC_ALL, else LC_CTYPE, else LANG, as
// setlocale would read them) or the one the program set.  In any other
// locale, us and ..., so that the report reads right on any terminal.
bool names_utf8(const char *codeset)
{
	for (const char *p = codeset; p != nullptr && *p != '\0'; p++) {
		const auto is = [](char c, char lower) { return (c | 0x20) == lower; };
		if (is(p[0], 'u') && is(p[1], 't') && is(p[2], 'f') &&
		    (p[3] == '8' || (p[3] == '-' && p[4] == '8')))
			return true;
	}
	return false;
}

bool utf8_locale()
{
	if (names_utf8(nl_langinfo(CODESET)))
		return true;
	static const char *const names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
	for (const char *name : names) {
		const char *v = getenv(name);
		if (v != nullptr && *v != '\0')
			return names_utf8(v);
	}
	return false;
}

struct glyphs {
	const char *micro, *ellipsis;
	int ellipsis_cols;
};
constexpr glyphs utf8_glyphs = {"\xc2\xb5", "\xe2\x80\xa6", 1};  // µ …
constexpr glyphs ascii_glyphs = {"u", "...", 3};

// A duration with its unit, three figures: 812ns, 1.05µs, 10.5ms, 3.20s.
void duration(char *out, size_t size, uint64_t ns, const glyphs &g)
{
	if (ns < 1000) {
		snprintf(out, size, "%uns", static_cast<unsigned>(ns));
		return;
	}
	const char *prefix = "";
	double v = static_cast<double>(ns) / 1e9;
	if (ns < 1000000) {
		prefix = g.micro;
		v = static_cast<double>(ns) / 1e3;
	} else if (ns < 1000000000) {
		prefix = "m";
		v = static_cast<double>(ns) / 1e6;
	}
	snprintf(out, size, v < 9.995 ? "%.2f%ss" : v < 99.95 ? "%.1f%ss" : "%.0f%ss",
		 v, prefix);
}

void add_duration(text &t, uint64_t ns, int width, const glyphs &g)
{
	char d[24];
	duration(d, sizeof d, ns, g);
	t.cell(" ", 1, false);
	t.cell(d, width - 1, true);
}

void add_count(text &t, uint64_t n, int width)
{
	char d[24];
	snprintf(d, sizeof d, " %llu", static_cast<unsigned long long>(n));
	t.cell(d, width, true);
}

constexpr int line_w = 80;  // the most columns a line of the report takes

// The site as site_name gives it, "function+0xOFF (module+0xADDR)" or
// "module+0xADDR", in the row's first `width` columns; one too wide for
// them takes a line of its own, as df(1) does, and the row's figures go
// on below it.  Only a site wider than a whole line is shortened, in the
// function's name, so that the file address always shows whole.
void add_site(text &t, uintptr_t pc, int width, const glyphs &g)
{
	char s[320];
	veskuser_site::site_name(pc, s, sizeof s);
	int cols = 0;
	for (const char *c = s; *c != '\0'; c++)
		cols += (static_cast<unsigned char>(*c) & 0xc0) != 0x80;
	if (cols <= width) {
		t.cell(s, width, false);
		return;
	}
	veskuser_site::site_parts p;
	veskuser_site::site_parts_of(pc, p);
	const char *tail = strchr(s, '+');  // what follows the name
	const int cut = cols - line_w + g.ellipsis_cols;  // of the name
	if (cols > line_w && p.function[0] != '\0' &&
	    static_cast<int>(strlen(p.function)) > cut) {
		char shortened[320];
		snprintf(shortened, sizeof shortened, "%.*s%s%s",
			 static_cast<int>(strlen(p.function)) - cut, p.function,
			 g.ellipsis, tail);
		t.add(shortened);
	} else {
		t.add(s);  // a module's name that long is left whole
	}
	t.add("\n");
	t.cell("", width, false);
}

int by_outside(const void *a, const void *b)
{
	const auto &x = *static_cast<const figures *>(a);
	const auto &y = *static_cast<const figures *>(b);
	// Stretches first, then the thread-context calls, each by total time.
	const bool xs = x.kind == k_stretch, ys = y.kind == k_stretch;
	if (xs != ys)
		return xs ? -1 : 1;
	if (x.total[0] != y.total[0])
		return x.total[0] < y.total[0] ? 1 : -1;
	return x.pc < y.pc ? -1 : x.pc > y.pc;
}

int by_held(const void *a, const void *b)
{
	const auto &x = *static_cast<const figures *>(a);
	const auto &y = *static_cast<const figures *>(b);
	const uint64_t hx = x.made - x.freed, hy = y.made - y.freed;
	if (hx != hy)
		return hx < hy ? 1 : -1;
	if (x.made != y.made)
		return x.made < y.made ? 1 : -1;
	return x.pc < y.pc ? -1 : x.pc > y.pc;
}

constexpr size_t top = 20;
constexpr int site_w = 39, call_site_w = 39, count_w = 8, time_w = 7;

// The column heads of a table: the site (when site_width is not 0), a
// count, then durations.
void heading(text &t, int site_width, const char *count, const char *a,
	     const char *b, const char *c, const char *d)
{
	if (site_width > 0)
		t.cell("site", site_width, false);
	t.cell(count, count_w, true);
	const char *const heads[] = {a, b, c, d};
	for (const char *h : heads)
		if (h != nullptr)
			t.cell(h, time_w, true);
}

// A site, its count, and the total, p50, p99 and max of figure w.
void stretch_row(text &t, const figures &f, int w, const glyphs &g)
{
	add_site(t, f.pc, site_w, g);
	add_count(t, f.count, count_w);
	add_duration(t, f.total[w], time_w, g);
	add_duration(t, percentile(f, w, 50), time_w, g);
	add_duration(t, percentile(f, w, 99), time_w, g);
	add_duration(t, f.max[w], time_w, g);
}

void stretch_tables(text &t, const figures *all, size_t nstretch, figures &sum,
		    const glyphs &g)
{
	if (nstretch == 0)
		return;
	const size_t shown = nstretch < top ? nstretch : top;
	t.addf("\nout of the kernel: %zu of %zu site(s), by total time outside\n",
	       shown, nstretch);
	heading(t, site_w, "count", "total", "p50", "p99", "max");
	t.cell("lks", 4, true);
	t.add("\n");
	for (size_t i = 0; i < shown; i++) {
		stretch_row(t, all[i], 0, g);
		char l[16];
		snprintf(l, sizeof l, " %d", static_cast<int>(all[i].locks_max));
		t.cell(l, 4, true);
		t.add("\n");
	}
	t.add("\ngetting back in (the kernel's hyp_backend_schedule), same sites\n");
	heading(t, site_w, "count", "total", "p50", "p99", "max");
	t.add("\n");
	for (size_t i = 0; i < shown; i++) {
		stretch_row(t, all[i], 1, g);
		t.add("\n");
	}
	for (size_t i = 0; i < nstretch; i++)
		merge(sum, all[i]);
}

void call_tables(text &t, figures *calls, size_t ncalls, figures &sum,
		 const glyphs &g)
{
	if (ncalls == 0)
		return;
	const size_t shown = ncalls < top ? ncalls : top;
	t.addf("\nthread-context calls: %zu of %zu site(s), by total time in "
	       "the call\n", shown, ncalls);
	t.cell("site", call_site_w, false);
	t.cell(" call", 11, false);
	heading(t, 0, "count", "total", "p50", "max", nullptr);
	t.add("\n");
	for (size_t i = 0; i < shown; i++) {
		const figures &f = calls[i];
		add_site(t, f.pc, call_site_w, g);
		t.add(" ");
		t.cell(call_names[f.kind], 10, false);
		add_count(t, f.count, count_w);
		add_duration(t, f.total[0], time_w, g);
		add_duration(t, percentile(f, 0, 50), time_w, g);
		add_duration(t, f.max[0], time_w, g);
		t.add("\n");
	}
	for (size_t i = 0; i < ncalls; i++)
		merge(sum, calls[i]);

	// lwps, by the site of the veskuser_component_kthread that took them.
	size_t takers = 0;
	for (size_t i = 0; i < ncalls; i++)
		if (calls[i].made > 0)
			calls[takers++] = calls[i];
	if (takers == 0)
		return;
	qsort(calls, takers, sizeof *calls, by_held);
	const size_t shown_takers = takers < top ? takers : top;
	t.addf("\nlwps: %zu of %zu kthread site(s), by lwps still held\n",
	       shown_takers, takers);
	t.cell("site", site_w, false);
	t.cell("created", count_w + 1, true);
	t.cell("released", count_w + 1, true);
	t.cell("held", count_w + 1, true);
	t.add("\n");
	uint64_t made = 0, freed = 0;
	for (size_t i = 0; i < takers; i++) {
		const figures &f = calls[i];
		made += f.made;
		freed += f.freed;
		if (i >= shown_takers)
			continue;
		add_site(t, f.pc, site_w, g);
		add_count(t, f.made, count_w + 1);
		add_count(t, f.freed, count_w + 1);
		add_count(t, f.made - f.freed, count_w + 1);
		t.add("\n");
	}
	t.cell("all sites", site_w, false);
	add_count(t, made, count_w + 1);
	add_count(t, freed, count_w + 1);
	add_count(t, made - freed, count_w + 1);
	t.add("\n");
}

int write_all(int fd, const char *p, size_t n)
{
	// A closed pipe is an error to return, not a signal to die of.
	sigset_t pipe_only, old;
	sigemptyset(&pipe_only);
	sigaddset(&pipe_only, SIGPIPE);
	sigset_t pending;
	sigpending(&pending);
	const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
	pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
	int error = 0;
	while (n > 0) {
		const ssize_t w = write(fd, p, n);
		if (w < 0) {
			if (errno == EINTR)
				continue;
			error = errno;
			break;
		}
		p += w;
		n -= static_cast<size_t>(w);
	}
	if (error == EPIPE && !was_pending) {
		const struct timespec zero = {0, 0};
		(void)sigtimedwait(&pipe_only, nullptr, &zero);
	}
	pthread_sigmask(SIG_SETMASK, &old, nullptr);
	return error;
}

int report(int fd)
{
	if (fd < 0)
		return EBADF;
	size_t n = 0;
	figures *all = gather(n);
	if (all == nullptr)
		return ENOMEM;
	text t = {nullptr, 0, 0, false};
	const glyphs &g = utf8_locale() ? utf8_glyphs : ascii_glyphs;
	qsort(all, n, sizeof *all, by_outside);
	size_t nstretch = 0;
	while (nstretch < n && all[nstretch].kind == k_stretch)
		nstretch++;

	t.addf("veskuser profile: %s, %lu thread(s); times in ns, %ss, ms "
	       "or s as marked\n"
	       "p50, p99: top of the power-of-two range they fall in; lks: most "
	       "locks carried\n",
	       peek(active) ? "on" : "off", peek(threads_seen), g.micro);
	figures out = {}, calls = {};
	out.locks_max = INT32_MIN;
	stretch_tables(t, all, nstretch, out, g);
	call_tables(t, all + nstretch, n - nstretch, calls, g);
	char outside[24], back_in[24], in_calls[24];
	duration(outside, sizeof outside, out.total[0], g);
	duration(back_in, sizeof back_in, out.total[1], g);
	duration(in_calls, sizeof in_calls, calls.total[0], g);
	// Within 80 columns while neither count passes nine digits.
	t.addf("\ntotal: %llu stretches, %s out, %s back in; %llu calls, %s\n",
	       static_cast<unsigned long long>(out.count), outside, back_in,
	       static_cast<unsigned long long>(calls.count), in_calls);
	const unsigned long unprofiled = peek(threads_unprofiled),
			    lost = peek(calls_lost);
	if (unprofiled > 0 || lost > 0)
		t.addf("lost: %lu call(s), on %lu thread(s) left unprofiled for "
		       "want of memory\n      or at sites past the %u that one "
		       "thread keeps\n", lost, unprofiled,
		       static_cast<unsigned>(sites_per_record));
	if (n > 0)
		t.add("sites: function+0xOFF (MODULE+0xADDR), or MODULE+0xADDR "
		      "without a symbol;\n       `addr2line -f -e MODULE 0xADDR` "
		      "gives the line, in a build with -g\n");
	free(all);
	int error = t.failed ? ENOMEM : write_all(fd, t.buf, t.len);
	free(t.buf);
	return error;
}

}  // namespace

void report_at_exit(void *) { (void)report(STDERR_FILENO); }

}  // namespace veskuser_profile

extern "C" {

int veskuser_profile_report(int fd)
{
	const int saved = errno;
	const int rc = veskuser_profile::report(fd);
	errno = saved;
	return rc;
}

}  // extern "C"
