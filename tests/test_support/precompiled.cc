// The translation unit that builds the tests' precompiled header (see
// cmake/CastrelModule.cmake); it has no code of its own.
