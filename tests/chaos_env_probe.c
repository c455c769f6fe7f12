/* SPDX-License-Identifier: BSD-2-Clause */
/* A run's environment as a C program reads it, for vkref-chaos's tests
 * (a shell hides a variable that is there twice, and which one getenv
 * takes).
 *   chaos_env_probe DIR STALL: prints the kernel's chaos start line for
 *   the VKREF_CHAOS that getenv gives, leaves DIR/seen.SEED, and fails,
 *   saying what it saw, unless VKREF_CHAOS is there once and VKREF_STALL
 *   once with the value STALL (none at all for "-"). */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern char **environ;

static int count(const char *prefix)
{
	int n = 0;
	for (char **e = environ; *e != NULL; e++)
		n += strncmp(*e, prefix, strlen(prefix)) == 0;
	return n;
}

int main(int argc, char **argv)
{
	if (argc != 3) {
		fputs("usage: chaos_env_probe DIR STALL\n", stderr);
		return 2;
	}
	const char *seed = getenv("VKREF_CHAOS");
	const char *stall = getenv("VKREF_STALL");
	if (seed == NULL)
		seed = "(none)";
	fprintf(stderr,
		"vkref: chaos mode, seed %s (VKREF_CHAOS=%s runs this schedule "
		"again)\n",
		seed, seed);
	char path[4096];
	snprintf(path, sizeof path, "%s/seen.%s", argv[1], seed);
	const int fd = open(path, O_WRONLY | O_CREAT, 0644);
	if (fd >= 0)
		close(fd);
	const int seeds = count("VKREF_CHAOS="), stalls = count("VKREF_STALL=");
	const int want_stalls = strcmp(argv[2], "-") != 0;
	if (seeds == 1 && stalls == want_stalls &&
	    (!want_stalls || strcmp(stall, argv[2]) == 0))
		return 0;
	fprintf(stderr, "BUG: VKREF_CHAOS=%s of %d, VKREF_STALL=%s of %d\n", seed,
		seeds, stall != NULL ? stall : "(none)", stalls);
	return 1;
}
