#pragma once

// The jitterquell element: stabilises raw video frame by frame (GstVideoFilter).
#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define GST_TYPE_JITTERQUELL (gst_jitterquell_get_type())
G_DECLARE_FINAL_TYPE(GstJitterquell, gst_jitterquell, GST, JITTERQUELL, GstVideoFilter)

G_END_DECLS
