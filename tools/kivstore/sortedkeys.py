"""A sorted set of object keys split into bounded chunks, each key with a value.

Insertion and removal cost O(sqrt n) element moves instead of O(n), so a bucket of
a million keys stays cheap to update, and a listing page is a bisect plus a slice.
Values sit in lists parallel to the key chunks, so a page gets its keys' values by
slicing too, without a lookup per key in a large dict (a cache miss each).
Python compares str by code point, which for valid Unicode is the UTF-8 byte order
that listings must follow. Not thread-safe: the store serialises access.
"""

from bisect import bisect_left, bisect_right

_LOAD = 1000


class SortedKeys:
    def __init__(self):
        self._lists = []
        self._vals = []
        self._maxes = []
        self._len = 0

    def __len__(self):
        return self._len

    def __contains__(self, key):
        i = bisect_left(self._maxes, key)
        if i == len(self._maxes):
            return False
        lst = self._lists[i]
        j = bisect_left(lst, key)
        return j < len(lst) and lst[j] == key

    def add(self, key, value=None):
        """Inserts key with value; returns False, and changes nothing, when it was already there."""
        return self._put(key, value, False)

    def set(self, key, value):
        """Inserts key with value, or replaces the value of a present key; True when inserted."""
        return self._put(key, value, True)

    def _put(self, key, value, replace):
        maxes = self._maxes
        if not maxes:
            self._lists.append([key])
            self._vals.append([value])
            maxes.append(key)
            self._len = 1
            return True
        i = bisect_left(maxes, key)
        if i == len(maxes):
            i -= 1
            lst, vals = self._lists[i], self._vals[i]
            lst.append(key)
            vals.append(value)
            maxes[i] = key
        else:
            lst, vals = self._lists[i], self._vals[i]
            j = bisect_left(lst, key)
            if j < len(lst) and lst[j] == key:
                if replace:
                    vals[j] = value
                return False
            lst.insert(j, key)
            vals.insert(j, value)
        self._len += 1
        if len(lst) > 2 * _LOAD:
            half, vhalf = lst[_LOAD:], vals[_LOAD:]
            del lst[_LOAD:]
            del vals[_LOAD:]
            maxes[i] = lst[-1]
            self._lists.insert(i + 1, half)
            self._vals.insert(i + 1, vhalf)
            maxes.insert(i + 1, half[-1])
        return True

    def discard(self, key):
        """Removes key; returns False when it was absent."""
        maxes = self._maxes
        i = bisect_left(maxes, key)
        if i == len(maxes):
            return False
        lst = self._lists[i]
        j = bisect_left(lst, key)
        if j == len(lst) or lst[j] != key:
            return False
        del lst[j]
        del self._vals[i][j]
        self._len -= 1
        if not lst:
            del self._lists[i]
            del self._vals[i]
            del maxes[i]
        elif j == len(lst):
            maxes[i] = lst[-1]
        return True

    def slice_from(self, key, inclusive, limit):
        """Up to limit keys >= key (or > key) in order, and their values: two new lists,
        made of chunk slices."""
        maxes = self._maxes
        find = bisect_left if inclusive else bisect_right
        i = find(maxes, key)
        if i == len(maxes) or limit <= 0:
            return [], []
        lists, vals = self._lists, self._vals
        j = find(lists[i], key)
        keys, values = lists[i][j:j + limit], vals[i][j:j + limit]
        n = len(lists)
        i += 1
        while len(keys) < limit and i < n:
            keys += lists[i][:limit - len(keys)]
            values += vals[i][:limit - len(values)]
            i += 1
        return keys, values

    def iter_from(self, key, inclusive=True):
        """Yields keys >= key (or > key), in order. The set must not change meanwhile."""
        maxes = self._maxes
        i = (bisect_left if inclusive else bisect_right)(maxes, key)
        if i == len(maxes):
            return
        lst = self._lists[i]
        j = (bisect_left if inclusive else bisect_right)(lst, key)
        lists = self._lists
        n = len(lists)
        while i < n:
            lst = lists[i]
            for k in range(j, len(lst)):
                yield lst[k]
            i += 1
            j = 0
