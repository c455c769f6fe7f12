// SPDX-License-Identifier: BSD-2-Clause
// lwps.cpp - the lwps of process 0.
//
// Every live lwp is on one chain of a fixed table, hashed by its address,
// and everything about lwps is read and written under `lwps_mutex`.  An
// address is alive exactly when it is found there, so a released or
// made-up pointer is compared, never read.  An lwp is current on at most
// one thread, and is owned by the thread it was last current on; a fork
// child keeps only the forking thread's.  Each remembers where it was
// taken, for a stop it keeps from happening to say so.

#include "vkref_int.h"

#include <vesk/veskuser_component.h>
#include <vesk/veskuser_errno.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <pthread.h>
#include <unistd.h>

// The kernel's thread context.  Components see only the pointer.
struct lwp {
	pid_t pid;
	bool current;                      // current on its owner
	const vkref::thread_state *owner;  // the thread it was last current on
	struct lwp *next;                  // on its chain
	long long serial;                  // lwps created before it since start
	std::uintptr_t site;               // see first_lwp_alive
	long tid;                          // the host thread that took it
};

namespace vkref {
namespace {

pthread_mutex_t lwps_mutex = PTHREAD_MUTEX_INITIALIZER;
constexpr std::size_t chain_count = 1024;
struct lwp *chains[chain_count];
long long alive, created;

struct lwp *&chain_of(const struct lwp *l)
{
	const auto a = reinterpret_cast<std::uintptr_t>(l);
	return chains[(a >> 4 ^ a >> 14) % chain_count];
}

bool is_alive(const struct lwp *l)
{
	for (const struct lwp *p = chain_of(l); p != nullptr; p = p->next)
		if (p == l)
			return true;
	return false;
}

void unchain(struct lwp *l)
{
	struct lwp **p = &chain_of(l);
	while (*p != l)
		p = &(*p)->next;
	*p = l->next;
	alive--;
}

struct lwps_guard {
	lwps_guard() { pthread_mutex_lock(&lwps_mutex); }
	~lwps_guard() { pthread_mutex_unlock(&lwps_mutex); }
	lwps_guard(const lwps_guard &) = delete;
	lwps_guard &operator=(const lwps_guard &) = delete;
};

}  // namespace

int lwp_create(pid_t pid)
{
	if (chaos())
		chaos_point(point::lwp);
	if (pid != 0)  // process 0 is the only one this kernel has
		return VESK_ESRCH;
	auto *l = static_cast<struct lwp *>(std::malloc(sizeof(struct lwp)));
	if (l == nullptr)
		return VESK_ENOMEM;
	*l = {pid, true, &self, nullptr, 0,
	      caller_of(reinterpret_cast<std::uintptr_t>(&veskuser_component_kthread)),
	      static_cast<long>(gettid())};
	{
		const lwps_guard g;
		struct lwp *&chain = chain_of(l);
		l->next = chain;
		l->serial = created;
		chain = l;
		alive++;
		created++;
		if (self.cur != nullptr)
			self.cur->current = false;
	}
	self.cur = l;
	return 0;
}

void lwp_release_current()
{
	if (chaos())
		chaos_point(point::lwp);
	{
		const lwps_guard g;
		unchain(self.cur);
	}
	std::free(self.cur);
	self.cur = nullptr;
}

switch_result lwp_switch(struct lwp *l)
{
	if (l == self.cur)
		return switch_result::done;
	{
		const lwps_guard g;
		if (l != nullptr && !is_alive(l))
			return switch_result::not_alive;
		if (l != nullptr && l->current)
			return switch_result::current_elsewhere;
		if (self.cur != nullptr)
			self.cur->current = false;
		if (l != nullptr) {
			l->current = true;
			l->owner = &self;
		}
	}
	self.cur = l;  // null: no current lwp
	return switch_result::done;
}

pid_t lwp_pid(const struct lwp *l)
{
	return l->pid;  // the caller's current lwp: alive
}

long long lwps_alive()
{
	const lwps_guard g;
	return alive;
}

long long lwps_created()
{
	const lwps_guard g;
	return created;
}

bool first_lwp_alive(std::uintptr_t &site, long &tid)
{
	const lwps_guard g;
	const struct lwp *first = nullptr;
	for (const struct lwp *chain : chains)
		for (const struct lwp *l = chain; l != nullptr; l = l->next)
			if (first == nullptr || l->serial < first->serial)
				first = l;
	if (first == nullptr)
		return false;
	site = first->site;
	tid = first->tid;
	return true;
}

void lwps_start()
{
	const lwps_guard g;
	created = 0;
}

void lwps_lock() { pthread_mutex_lock(&lwps_mutex); }
void lwps_unlock() { pthread_mutex_unlock(&lwps_mutex); }

// With lwps_mutex held since the fork: the lwps of threads that did not
// survive it go.
void lwps_after_fork()
{
	for (struct lwp *&chain : chains)
		for (struct lwp **p = &chain; *p != nullptr;) {
			struct lwp *l = *p;
			if (l->owner == &self) {
				p = &l->next;
				continue;
			}
			*p = l->next;
			alive--;
			std::free(l);
		}
	pthread_mutex_unlock(&lwps_mutex);
}

}  // namespace vkref
