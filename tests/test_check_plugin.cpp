// Checked mode inside a dlopened plugin that carries the static library,
// unloaded before the threads that used it end.  This program links no
// library of ours.

#include <dlfcn.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

struct plugin {
	void *handle = nullptr;
	int (*install)() = nullptr;
	void (*use)(int misuses) = nullptr;
	int (*reports)() = nullptr;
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
	ASSERT_EQ(p.install(), 1) << "checked mode is not on in the plugin";
}

bool loaded(const char *path)
{
	void *h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
	if (h != nullptr)
		dlclose(h);
	return h != nullptr;
}

// Both threads are known to the thread-exit check when the plugin goes;
// ending afterwards must not call into it.
TEST(CheckedPlugin, ThreadsEndSafelyAfterTheStaticLibraryIsUnloaded)
{
	std::atomic<int> step{0};
	plugin p;
	std::thread other;
	std::thread([&] {
		ASSERT_NO_FATAL_FAILURE(open_plugin(VESKUSER_STATIC_PLUGIN, p));
		p.use(1);
		other = std::thread([&] {
			p.use(0);
			step = 1;
			while (step != 2)
				std::this_thread::yield();
		});
		while (step != 1)
			std::this_thread::yield();
		EXPECT_EQ(p.reports(), 1) << "checked mode does not check";
		EXPECT_EQ(dlclose(p.handle), 0) << dlerror();
		EXPECT_FALSE(loaded(VESKUSER_STATIC_PLUGIN))
		    << "the plugin stayed loaded, so this shows nothing";
		step = 2;
	}).join();
	if (other.joinable())
		other.join();
}

}  // namespace
