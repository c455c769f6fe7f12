/* SPDX-License-Identifier: BSD-2-Clause */
// Profile mode's report as the tests read it: its whole text, taken now.
#ifndef VESKUSER_TESTS_PROFILE_REPORT_TEXT_H
#define VESKUSER_TESTS_PROFILE_REPORT_TEXT_H

#include <vesk/veskuser.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

inline std::string report_now()
{
	FILE *f = std::tmpfile();
	EXPECT_NE(f, nullptr);
	if (f == nullptr)
		return {};
	EXPECT_EQ(veskuser_profile_report(fileno(f)), 0);
	std::rewind(f);
	std::string text;
	char buf[4096];
	for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
		text.append(buf, n);
	std::fclose(f);
	return text;
}

#endif  // VESKUSER_TESTS_PROFILE_REPORT_TEXT_H
