// SPDX-License-Identifier: BSD-2-Clause
// veskuser-demo's run and its kernel: the reference kernel started, the
// plan printed, the workload's threads started and watched with the
// progress bar, the kernel stopped, and the report and its verdict.
//
// However the run ends, its threads are asked to stop and joined before
// the kernel stops and the scratch files go; it prints "all checks held"
// and exits 0 only if every check held, and otherwise says what failed or
// what stopped it, with the exit status --help gives.

#include "demo.h"
#include "workload.h"

#include <vesk/veskuser_component.h>
#include <vesk/vkref.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <thread>

#include <pthread.h>
#include <unistd.h>

namespace demo {
namespace {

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
}  // namespace demo

// A run that runs out of memory where it cannot go on fails like any other:
// one line, and status 1.  The threads are stopped and the scratch files
// removed on the way out.
int main(int argc, char **argv)
{
	try {
		return demo::run(argc, argv);
	} catch (const std::bad_alloc &) {
		static const char line[] = "veskuser-demo: out of memory\n";
		(void)!write(STDERR_FILENO, line, sizeof line - 1);
		return demo::exit_failed;
	}
}
