#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

// The one instance of T that T::shared() hands out, made on first use. Where
// an object must end in the application's shutdown order rather than among
// the statics destroyed after main() returns (an object with a worker thread,
// say), the application opens a Lifetime first: the instance is then made into
// it and destroyed with it. A process that never opens one (a tool, a test)
// keeps its instance until exit. Asking for the instance after the Lifetime
// has ended is a fault in the shutdown order and ends the process at once.
//
// Threads: the main thread only.
template<typename T>
class SharedInstance
{
public:
    class Lifetime
    {
    public:
        Lifetime()
        {
            if (s_lifetime)
                fail("a second lifetime opened");
            s_lifetime = this;
            s_opened = true;
        }
        ~Lifetime()
        {
            m_instance.reset();
            s_lifetime = nullptr;
        }
        Lifetime(const Lifetime &) = delete;
        Lifetime &operator=(const Lifetime &) = delete;

        T *ifCreated() const { return m_instance.get(); }

    private:
        friend class SharedInstance;
        std::unique_ptr<T> m_instance;
    };

    // The instance, made by `make()` (a std::unique_ptr<T>) when there is none yet.
    template<typename Make>
    static T &get(Make make)
    {
        std::unique_ptr<T> &slot = current();
        if (!slot)
            slot = make();
        return *slot;
    }

    // The instance when it has been made and not yet destroyed.
    static T *ifCreated()
    {
        if (s_lifetime)
            return s_lifetime->m_instance.get();
        return s_opened ? nullptr : unowned().get();
    }

private:
    static std::unique_ptr<T> &current()
    {
        if (s_lifetime)
            return s_lifetime->m_instance;
        if (s_opened)
            fail("used after its lifetime ended");
        return unowned();
    }

    static std::unique_ptr<T> &unowned()
    {
        static std::unique_ptr<T> instance;
        return instance;
    }

    [[noreturn]] static void fail(const char *what)
    {
        std::fprintf(stderr, "lumora: the shared %s was %s\n", typeid(T).name(), what);
        std::abort();
    }

    static inline Lifetime *s_lifetime = nullptr;
    static inline bool s_opened = false;
};
