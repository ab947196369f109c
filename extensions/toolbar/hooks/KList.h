#ifndef KLIST_H
#define KLIST_H

#include <cstddef>

/// A doubly linked list of pointers: the hook layer's call stack. It never
/// owns the data; `clear` frees the nodes, so the owner clears it before it
/// goes. Popped nodes are kept for the next push (a call costs no allocation
/// once the stack has been as deep before).
template <class T>
class KList
{
    struct Node {
        T* _data;
        Node* _next; // towards the top
        Node* _prev; // towards the bottom
    };

public:
    KList() = default;
    virtual ~KList() { freeSpare(); }
    KList(const KList&) = delete;
    KList& operator=(const KList&) = delete;

    size_t size() const { return _size; }
    bool isEmpty() const { return _size == 0; }

    /// `data` becomes the new top.
    void push(T* data)
    {
        Node* node = _spare;
        if (node) {
            _spare = node->_prev;
            *node = Node{data, nullptr, _last};
        } else {
            node = new Node{data, nullptr, _last};
        }
        if (_last)
            _last->_next = node;
        _last = node;
        ++_size;
    }

    /// Removes the top node; nothing on an empty list.
    void pop()
    {
        if (!_last)
            return;
        Node* node = _last;
        _last = node->_prev;
        if (_last)
            _last->_next = nullptr;
        if (_iterator == node)
            _iterator = nullptr;
        if (_revertseIterator == node)
            _revertseIterator = _last;
        node->_prev = _spare;
        _spare = node;
        --_size;
    }

    /// Data of the top node, null when empty.
    T* top() const { return _last ? _last->_data : nullptr; }

    /// Frees every node, first to last.
    void clear()
    {
        Node* node = first();
        while (node) {
            Node* next = node->_next;
            delete node;
            node = next;
        }
        _last = _iterator = _revertseIterator = nullptr;
        _size = 0;
        freeSpare();
    }

    /// Walk from the bottom upwards; null at the end.
    T* iterFirst()
    {
        _iterator = first();
        return _iterator ? _iterator->_data : nullptr;
    }
    T* iterNext()
    {
        if (_iterator)
            _iterator = _iterator->_next;
        return _iterator ? _iterator->_data : nullptr;
    }
    /// Walk from the top downwards; null at the end.
    T* iterLast()
    {
        _revertseIterator = _last;
        return _revertseIterator ? _revertseIterator->_data : nullptr;
    }
    T* iterPrev()
    {
        if (_revertseIterator)
            _revertseIterator = _revertseIterator->_prev;
        return _revertseIterator ? _revertseIterator->_data : nullptr;
    }

private:
    void freeSpare()
    {
        while (_spare) {
            Node* next = _spare->_prev;
            delete _spare;
            _spare = next;
        }
    }

    Node* first() const
    {
        Node* node = _last;
        while (node && node->_prev)
            node = node->_prev;
        return node;
    }

    Node* _last = nullptr;
    Node* _iterator = nullptr;
    Node* _revertseIterator = nullptr;
    size_t _size = 0;
    Node* _spare = nullptr;
};

#endif // KLIST_H
