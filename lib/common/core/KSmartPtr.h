#ifndef KSMARTPTR_H
#define KSMARTPTR_H

/// A reference-counted owner of one object: copies share it and the last
/// holder deletes it. The count is a plain integer, cheaper than an atomic
/// one: a pointer and all its copies stay within one thread (the request
/// thread of a hook chain, one conversion of a trace profile).
template <class T>
class KSmartPtr
{
    struct SmartPtrRef {
        explicit SmartPtrRef(T* data) : m_data(data) {}
        ~SmartPtrRef() { delete m_data; }
        SmartPtrRef(const SmartPtrRef&) = delete;
        SmartPtrRef& operator=(const SmartPtrRef&) = delete;

        T* m_data;
        int m_refCount = 1;
    };

public:
    KSmartPtr() = default;
    /// Owns `data` alone; a null pointer makes an empty holder.
    explicit KSmartPtr(T* data) : m_ref(data ? new SmartPtrRef(data) : nullptr) {}
    KSmartPtr(const KSmartPtr& other) : m_ref(other.m_ref)
    {
        if (m_ref)
            ++m_ref->m_refCount;
    }
    KSmartPtr& operator=(const KSmartPtr& other)
    {
        // Taken and counted first: letting go of our own object may delete
        // the holder `other` lives in (a chain's link assigned its successor).
        SmartPtrRef* ref = other.m_ref;
        if (ref)
            ++ref->m_refCount;
        DeleteRefCount();
        m_ref = ref;
        return *this;
    }
    ~KSmartPtr() { DeleteRefCount(); }

    /// Lets go of the shared object and, given one, owns `data` alone.
    void reset(T* data = nullptr) { CreateFresh(data); }
    /// The same as reset(data).
    void CreateFresh(T* data)
    {
        DeleteRefCount();
        m_ref = data ? new SmartPtrRef(data) : nullptr;
    }
    /// Drops this holder's count (the object goes with the last one).
    void DeleteRefCount()
    {
        SmartPtrRef* ref = m_ref;
        m_ref = nullptr;
        if (ref && --ref->m_refCount == 0)
            delete ref;
    }

    T* get() const { return m_ref ? m_ref->m_data : nullptr; }
    T* operator->() const { return get(); }
    T& operator*() const { return *get(); }
    bool operator!() const { return get() == nullptr; }
    explicit operator bool() const { return get() != nullptr; }
    /// How many holders share the object (0 for an empty one).
    int refCount() const { return m_ref ? m_ref->m_refCount : 0; }

private:
    SmartPtrRef* m_ref = nullptr;
};

#endif // KSMARTPTR_H
