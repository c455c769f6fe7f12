int parent_value(void);
int parent_value(void) { return 0; }
