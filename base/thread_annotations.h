// Annotations for clang's thread-safety analysis (-Wthread-safety): they say which mutex guards a
// member and which mutex a function needs held, and the compiler checks every access against
// them. Under other compilers they expand to nothing.
//
// Example:
//   base::Mutex mu_;
//   int count_ GUARDED_BY(mu_) = 0;
//   void BumpLocked() REQUIRES(mu_) { ++count_; }
#ifndef BASE_THREAD_ANNOTATIONS_H_
#define BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define BASE_THREAD_ANNOTATION_(x) __attribute__((x))
#else
#define BASE_THREAD_ANNOTATION_(x)
#endif

// A class whose objects are locks (a capability named "mutex").
#define CAPABILITY(x) BASE_THREAD_ANNOTATION_(capability(x))
// A class that holds a lock for its own lifetime.
#define SCOPED_CAPABILITY BASE_THREAD_ANNOTATION_(scoped_lockable)

// A member read and written only with the given mutex held.
#define GUARDED_BY(x) BASE_THREAD_ANNOTATION_(guarded_by(x))
// A pointer member whose pointee is read and written only with the given mutex held.
#define PT_GUARDED_BY(x) BASE_THREAD_ANNOTATION_(pt_guarded_by(x))
// Lock order: this mutex is taken after / before the given ones.
#define ACQUIRED_AFTER(...) BASE_THREAD_ANNOTATION_(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) BASE_THREAD_ANNOTATION_(acquired_before(__VA_ARGS__))

// The caller holds the given mutexes (exclusively / shared) when calling.
#define REQUIRES(...) BASE_THREAD_ANNOTATION_(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) BASE_THREAD_ANNOTATION_(requires_shared_capability(__VA_ARGS__))
// The function takes / gives back the given mutexes (none given: the object itself).
#define ACQUIRE(...) BASE_THREAD_ANNOTATION_(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BASE_THREAD_ANNOTATION_(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BASE_THREAD_ANNOTATION_(try_acquire_capability(__VA_ARGS__))
// The caller must not hold the given mutexes: the function takes them itself.
#define EXCLUDES(...) BASE_THREAD_ANNOTATION_(locks_excluded(__VA_ARGS__))
// Fails at run time unless the given mutex is held; the analysis then takes it as held.
#define ASSERT_CAPABILITY(x) BASE_THREAD_ANNOTATION_(assert_capability(x))
// The function returns a reference to the given mutex.
#define RETURN_CAPABILITY(x) BASE_THREAD_ANNOTATION_(lock_returned(x))

// Turns the analysis off for one function, whose locking it cannot follow; say why beside it.
#define NO_THREAD_SAFETY_ANALYSIS BASE_THREAD_ANNOTATION_(no_thread_safety_analysis)

#endif  // BASE_THREAD_ANNOTATIONS_H_
