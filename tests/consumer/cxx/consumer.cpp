// A C++ component built against the installed library with find_package.
#include "../mini_kernel.h"

int main()
{
	return consumer_check("find_package consumer") != 0;
}
