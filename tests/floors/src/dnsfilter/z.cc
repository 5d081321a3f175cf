// The platform named outside os/: a fault.
#ifdef _WIN32
#endif
