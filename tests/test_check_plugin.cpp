// SPDX-License-Identifier: BSD-2-Clause
// Checked mode inside dlopened plugins: one that carries the static
// library (and one with profile mode too), unloaded before the threads
// that used it end, and one that links the shared library, used from many
// threads; and the reference kernel in a plugin, unloaded alike.  This
// program links none of the libraries itself.

#include <dlfcn.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct plugin {
	void *handle = nullptr;
	int (*install)() = nullptr;
	void (*use)(int misuses) = nullptr;
	int (*reports)() = nullptr;
	int (*stop)() = nullptr;  // the kernel plugin's only
};

template <class F> void find(void *handle, const char *name, F &f)
{
	f = reinterpret_cast<F>(dlsym(handle, name));
	ASSERT_NE(f, nullptr) << name << ": " << dlerror();
}

void open_plugin(const char *path, plugin &p)
{
	p.handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
	ASSERT_NE(p.handle, nullptr) << dlerror();
	ASSERT_NO_FATAL_FAILURE(find(p.handle, "plugin_install", p.install));
	ASSERT_NO_FATAL_FAILURE(find(p.handle, "plugin_use", p.use));
	ASSERT_NO_FATAL_FAILURE(find(p.handle, "plugin_reports", p.reports));
	p.stop = reinterpret_cast<int (*)()>(dlsym(p.handle, "plugin_stop"));
	ASSERT_EQ(p.install(), 1) << "the plugin's checks are not on";
}

bool loaded(const char *path)
{
	void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
	if (h != nullptr)
		dlclose(h);
	return h != nullptr;
}

// Both threads are known to the thread-exit checks when the plugin goes;
// ending afterwards must not call into it.
void threads_end_after_unload(const char *path)
{
	std::atomic<int> step{0};
	plugin p;
	std::thread other;
	std::thread([&] {
		ASSERT_NO_FATAL_FAILURE(open_plugin(path, p));
		p.use(1);
		other = std::thread([&] {
			p.use(0);
			step = 1;
			while (step != 2)
				std::this_thread::yield();
		});
		while (step != 1)
			std::this_thread::yield();
		EXPECT_EQ(p.reports(), 1) << "the plugin does not check";
		if (p.stop != nullptr) {
			EXPECT_EQ(p.stop(), 0);
		}
		EXPECT_EQ(dlclose(p.handle), 0) << dlerror();
		EXPECT_FALSE(loaded(path))
		    << "the plugin stayed loaded, so this shows nothing";
		step = 2;
	}).join();
	if (other.joinable())
		other.join();
}

TEST(CheckedPlugin, ThreadsEndSafelyAfterTheStaticLibraryIsUnloaded)
{
	threads_end_after_unload(VESKUSER_STATIC_PLUGIN);
}

// Profile mode as well: its thread-exit key and its report at exit.
TEST(CheckedPlugin, ThreadsEndSafelyAfterAProfilingPluginIsUnloaded)
{
	threads_end_after_unload(VESKUSER_PROFILE_PLUGIN);
}

// The kernel's own thread-exit key, with the kernel stopped first.
TEST(CheckedPlugin, ThreadsEndSafelyAfterAKernelPluginIsUnloaded)
{
	threads_end_after_unload(VESKUSER_KERNEL_PLUGIN);
}

#ifdef VESKUSER_SHARED_PLUGIN
TEST(CheckedPlugin, TheSharedLibraryChecksEveryThreadOfADlopenedPlugin)
{
	ASSERT_FALSE(loaded(VESKUSER_SONAME))
	    << "this program must not link the library itself";
	plugin p;
	ASSERT_NO_FATAL_FAILURE(open_plugin(VESKUSER_SHARED_PLUGIN, p));
	constexpr int threads = 8;
	{
		std::vector<std::jthread> pool;
		for (int t = 0; t < threads; t++)
			pool.emplace_back([&] {
				p.use(0);
				p.use(1);
			});
	}
	EXPECT_EQ(p.reports(), threads);
	EXPECT_EQ(dlclose(p.handle), 0) << dlerror();
}
#endif

}  // namespace
