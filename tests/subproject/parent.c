/* SPDX-License-Identifier: BSD-2-Clause */
int parent_value(void);
int parent_value(void) { return 0; }
