// The library's upcall table and its installer.

#include <cerrno>

#include "veskuser_int.h"

extern "C" {

struct veskuser_hyperup veskuser__hyp;

int veskuser_init(int version, const struct veskuser_hyperup *hyp)
{
	if (hyp == nullptr)
		return EFAULT;
	if (version != VESKUSER_VERSION)
		return ENOTSUP;
	// The slots the component module calls without a check.
	if (hyp->hyp_schedule == nullptr || hyp->hyp_unschedule == nullptr ||
	    hyp->hyp_backend_unschedule == nullptr ||
	    hyp->hyp_backend_schedule == nullptr ||
	    hyp->hyp_lwproc_switch == nullptr ||
	    hyp->hyp_lwproc_release == nullptr ||
	    hyp->hyp_lwproc_newlwp == nullptr ||
	    hyp->hyp_lwproc_curlwp == nullptr)
		return EINVAL;

	veskuser__hyp = *hyp;
	return 0;
}

}  // extern "C"
