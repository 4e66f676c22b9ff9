// The shared library's own translation unit; the entry points come from
// orvane2_exports_core, linked whole so that none is dropped.
