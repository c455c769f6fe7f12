// A guard's cookie belongs to one scope: copying the guard must not build.
#include <vesk/veskuser_component.hpp>

void copies()
{
	vesk::unscheduled out;
#ifdef VESKUSER_MISTAKE
	vesk::unscheduled twice = out;
	(void)twice;
#endif
}
