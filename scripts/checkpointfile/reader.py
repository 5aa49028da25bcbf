"""Reading a checkpoint file without running code it may carry.

A checkpoint is a pickle, and a pickle may name any function for the reader
to call. A training checkpoint also often holds more than weights:
hyper-parameters, task descriptions and loop states, pickled as objects of
the training program's own classes. So the pickle is read with an unpickler
that resolves only the names on an allow-list (the tensor rebuild functions,
the storage types, ordered dictionaries and a few plain values). Any other
name of the training program, the runtime or a library becomes an inert
record of what it is given; a name of Python's own library that is not on
the list (a shell call, exec, an import) has no place in a checkpoint's
data, so the file is refused. Nothing a file names is ever imported or run.

Both of the runtime's file formats are read: the zip archive (data.pkl and
one member per storage) and the older single file (a few small pickles, the
data pickle, then the raw storages). A saved TorchScript program is refused
without being loaded, since loading one runs its code.

A small file must not be able to exhaust the converters, so what reading
may spend is bounded by the file itself or by far more than any checkpoint
needs: the bytes unpacked (at most the file's size, read with a limit
whatever sizes the archive declares), the members of the archive, the steps
of building the content, how deep its values nest, the names it mentions,
and the values its tensors hold (every tensor lies inside its storage, holds
no more values than it, and all tensors together hold at most as many bytes
as the file)."""

import collections
import io
import os
import pickle
import struct
import sys
import zipfile

import torch

from .shown import shown


class CheckpointError(Exception):
    """A file that is not read as a checkpoint; the message says why."""


STORAGE_TYPES = {
    "FloatStorage": torch.float32, "DoubleStorage": torch.float64, "HalfStorage": torch.float16,
    "BFloat16Storage": torch.bfloat16, "LongStorage": torch.int64, "IntStorage": torch.int32,
    "ShortStorage": torch.int16, "CharStorage": torch.int8, "ByteStorage": torch.uint8, "BoolStorage": torch.bool,
}

# The older format's header: a magic number and its protocol version.
LEGACY_MAGIC = 0x1950A86A20F9469CFC6C
LEGACY_PROTOCOL = 1001

# Bounds far above what checkpoints need. The largest published speech
# checkpoint has about 1,300 tensors: some 1,300 archive members and 40,000
# pickle steps; its values nest less than ten deep, it names a handful of
# classes and functions, and its dictionary keys are names, one value each
# to hash.
MAX_MEMBERS = 65536
MAX_STEPS = 500_000
MAX_DEPTH = 100
MAX_NAMES = 4096
MAX_HASHED = 2_000_000

EXHAUSTING = "the file is damaged or built to exhaust memory"


class _StorageType:
    def __init__(self, dtype):
        self.dtype = dtype
        self.element_size = torch.empty((), dtype=dtype).element_size()


class _Reading:
    """What reading one file may still spend, all its pickles together."""

    def __init__(self, size):
        self.size = size
        self.steps = 0
        self.hashed = 0
        self.tensor_bytes = size
        self._names = {}

    def step(self):
        self.steps += 1
        if self.steps > MAX_STEPS:
            raise CheckpointError(f"building its content takes more than {MAX_STEPS} steps, far more than any "
                                  f"checkpoint needs: {EXHAUSTING}")

    def hashing(self, values):
        self.hashed += values
        if self.hashed > MAX_HASHED:
            raise CheckpointError(f"its dictionary keys and set items add up to more than {MAX_HASHED} values to hash, "
                                  "far more than any checkpoint's: the file is damaged or built to exhaust the reader")

    def tensor(self, values, element_size):
        self.tensor_bytes -= values * element_size
        if self.tensor_bytes < 0:
            raise CheckpointError(f"its tensors together hold more than the {self.size} bytes of the file: {EXHAUSTING}")

    def inert(self, module, name):
        """The one inert type of this file for the name."""
        kind = self._names.get((module, name))
        if kind is None:
            if len(self._names) >= MAX_NAMES:
                raise CheckpointError(f"it names more than {MAX_NAMES} classes and functions, far more than any "
                                      f"checkpoint: {EXHAUSTING}")
            kind = self._names[(module, name)] = _inert(module, name)
        return kind


class _Storage:
    """One storage's values as a flat tensor; tensors are views of it."""
    def __init__(self, values, reading):
        self.values, self.reading = values, reading


def _index(value):
    # A whole number the runtime can hold as a size, stride or offset.
    return not isinstance(value, bool) and isinstance(value, int) and 0 <= value < 1 << 63


def _whole_numbers(values, what):
    if not isinstance(values, (tuple, list)) or not all(_index(v) for v in values):
        raise CheckpointError(f"a tensor's {what} is not a list of whole numbers below 2**63")
    return tuple(values)


def _rebuild_tensor(storage, offset, size, stride, *_ignored):
    if not isinstance(storage, _Storage):
        raise CheckpointError("a tensor is built from something other than stored data")
    size, stride = _whole_numbers(size, "size"), _whole_numbers(stride, "strides")
    if len(size) != len(stride) or not _index(offset):
        raise CheckpointError("a tensor's size, strides and offset do not fit together")
    length = storage.values.numel()
    # The values it holds once laid out on its own (counted until they pass
    # its storage's), and the last value it reaches, from every size and
    # stride, zero strides too.
    count = 0 if 0 in size else 1
    for n in size:
        count *= n
        if count > length:
            break
    end = offset if count == 0 else offset + sum((n - 1) * s for n, s in zip(size, stride)) + 1
    if end > length:
        raise CheckpointError(f"a tensor of size {shown(size)} with strides {shown(stride)} from offset {shown(offset)} "
                              f"reaches past the end of its storage of {length} values")
    if count > length:
        raise CheckpointError(f"a tensor of size {shown(size)} with strides {shown(stride)} holds more than the {length} "
                              f"values of its storage: {EXHAUSTING}")
    storage.reading.tensor(count, storage.values.element_size())
    return storage.values.as_strided(size, stride, storage.values.storage_offset() + offset)


def _rebuild_parameter(data, *_ignored):
    return data


def _latin1(text, encoding="latin1"):
    # How the pickle protocol the runtime writes stores a bytes object.
    if not isinstance(text, str) or encoding not in ("latin1", "latin-1"):
        raise CheckpointError("a byte string is stored in an unknown way")
    return text.encode("latin1")


class _TorchVersion(str):
    """A version string, kept as the plain text it is; made only from text,
    whether the pickle calls the type or its __new__."""

    def __new__(cls, text=""):
        if not isinstance(text, str):
            raise CheckpointError(f"a version is made of a {shown(type(text).__name__, name=True)}, which data never does")
        return str(text)


class _Inert:
    """A stand-in for a class or function the file names: it keeps what it
    is given and does nothing else."""
    named = "an object"

    def __init__(self, *args, **kwargs):
        self.args, self.kwargs = args, kwargs

    def __setstate__(self, state):
        self.state = state

    def __call__(self, *args, **kwargs):
        return type(self)(*args, **kwargs)

    def __setitem__(self, key, value):
        self.__dict__.setdefault("items", {})[key] = value

    def append(self, value):
        self.__dict__.setdefault("values", []).append(value)

    def extend(self, values):
        for value in values:
            self.append(value)


def _inert(module, name):
    return type(f"inert {module}.{name}", (_Inert,), {"named": f"{module}.{name}"})


class _InertAttribute(_Inert):
    """An attribute of an inert record: (owner, name)."""
    named = "an attribute"


def _collection(kind):
    """`kind` built only from a list, tuple or dictionary of items, as pickles
    build collections (never from a tensor, which could stand for billions
    of values)."""
    def build(items=()):
        if not isinstance(items, (list, tuple, dict)):
            raise CheckpointError(f"a {kind.__name__} is built from a {shown(type(items).__name__, name=True)}, which data never does")
        return kind(items)
    return build


def _attribute(owner, name):
    # Newer pickles name an enumeration's member as an attribute of its class.
    if not isinstance(name, str) or not (isinstance(owner, _Inert) or isinstance(owner, type) and issubclass(owner, _Inert)):
        raise CheckpointError(f"it reads an attribute of a {shown(type(owner).__name__, name=True)}, which data never does")
    return _InertAttribute(owner, name)


_ORDERED_DICT, _SET, _FROZENSET = _collection(collections.OrderedDict), _collection(set), _collection(frozenset)
_COLLECTIONS = (_ORDERED_DICT, _SET, _FROZENSET)

# Names resolved to working objects.
ALLOWED = {
    ("collections", "OrderedDict"): _ORDERED_DICT,
    ("torch._utils", "_rebuild_tensor_v2"): _rebuild_tensor,
    ("torch._utils", "_rebuild_tensor"): _rebuild_tensor,
    ("torch._utils", "_rebuild_parameter"): _rebuild_parameter,
    ("torch._utils", "_rebuild_parameter_with_state"): _rebuild_parameter,
    ("torch.torch_version", "TorchVersion"): _TorchVersion,
    ("builtins", "set"): _SET,
    ("builtins", "frozenset"): _FROZENSET,
    ("builtins", "getattr"): _attribute,
    ("_codecs", "encode"): _latin1,
}
ALLOWED.update({("torch", name): _StorageType(dtype) for name, dtype in STORAGE_TYPES.items()})

# Plain values of Python's own library that training programs keep beside
# the weights; they are read as inert records like the program's own objects.
INERT_LIBRARY_VALUES = {
    ("collections", "defaultdict"), ("argparse", "Namespace"), ("copyreg", "_reconstructor"),
    ("builtins", "list"), ("builtins", "dict"), ("builtins", "tuple"), ("builtins", "int"), ("builtins", "float"),
    ("builtins", "str"), ("builtins", "bool"), ("builtins", "bytes"), ("builtins", "complex"), ("builtins", "bytearray"),
    ("builtins", "slice"), ("builtins", "range"), ("builtins", "object"),
    ("datetime", "datetime"), ("datetime", "date"), ("datetime", "time"), ("datetime", "timedelta"), ("datetime", "timezone"),
    ("pathlib", "PosixPath"), ("pathlib", "PurePosixPath"), ("pathlib", "WindowsPath"), ("pathlib", "PureWindowsPath"),
    ("decimal", "Decimal"), ("fractions", "Fraction"), ("uuid", "UUID"),
}

# Python's own library, with the names older pickles give some of its modules.
LIBRARY_MODULES = frozenset(sys.stdlib_module_names) | {"copy_reg", "exceptions"}


def _resolve(module, name, reading):
    module = "builtins" if module == "__builtin__" else module  # its name in the pickles the runtime writes
    allowed = ALLOWED.get((module, name))
    if allowed is not None:
        return allowed
    if module.split(".")[0] in LIBRARY_MODULES and (module, name) not in INERT_LIBRARY_VALUES:
        raise CheckpointError(f"it names {shown(module, name=True)}.{shown(name, name=True)}, which is not data: loading the file "
                              "the ordinary way would call it. It is refused, and nothing in it was run")
    return reading.inert(module, name)


def _mark_items(unpickler):
    return unpickler.stack


def _marked_holder(unpickler):
    return unpickler.metastack[-1][-1]


def _top(count):
    return lambda unpickler: unpickler.stack[-count:]


def _below(count):
    return lambda unpickler: unpickler.stack[-count - 1]


def _keys(items):
    return items[0::2]


def _all(items):
    return items


def _nothing(items):
    return ()


class _Unpickler(pickle._Unpickler):
    """The pickle reader in Python (not the C one), so that every step is in
    reach: names go through the allow-list, stored data through `storage`,
    items are added only to the kinds of collections pickles build, state is
    set only on records and ordered dictionaries (a tensor's state would
    re-point it at any memory), and every step is counted and every value's
    nesting measured while it is built, before anything hashes, compares or
    writes it."""

    dispatch = dict(pickle._Unpickler.dispatch)

    def __init__(self, stream, storage, reading):
        super().__init__(stream)
        self._storage, self._reading = storage, reading
        # How deep each collection built so far nests, and how many values
        # each tuple holds, its tuples counted out in full however often
        # they recur: what hashing it takes, since a tuple does not keep its
        # hash. The collections are kept so that their ids stay theirs.
        self._depths, self._sizes, self._kept = {}, {}, []

    def find_class(self, module, name):
        return _resolve(module, name, self._reading)

    def persistent_load(self, pid):
        if self._storage is None:
            raise CheckpointError("its header refers to stored data")
        return self._storage(pid)

    def _depth_of(self, items):
        depths = self._depths
        deepest = max((depths.get(id(item), 0) for item in items), default=0) + 1
        if deepest > MAX_DEPTH:
            raise CheckpointError(f"its values nest more than {MAX_DEPTH} deep, far more than any checkpoint's: "
                                  "the file is damaged or built to exhaust the reader")
        return deepest

    def _size(self, value):
        if type(value) is int:
            return 1 + value.bit_length() // 64
        return self._sizes.get(id(value), 1)

    def _hashing(self, items):
        self._reading.hashing(sum(self._size(item) for item in items))

    def _record(self, value, depth):
        if depth > self._depths.get(id(value), 0):
            if id(value) not in self._depths:
                self._kept.append(value)
            self._depths[id(value)] = depth

    def _building(load, items, hashed):
        """An opcode that builds a new value from `items` of the stack,
        hashing those that `hashed` picks."""
        def build(self):
            taken = items(self)
            depth = self._depth_of(taken)
            self._hashing(hashed(taken))
            size = min(1 + sum(self._size(item) for item in taken), MAX_HASHED + 1)
            load(self)
            built = self.stack[-1]
            self._record(built, depth)
            if type(built) is tuple:
                self._sizes[id(built)] = size
        return build

    def _filling(load, holder, items, hashed, kinds, what):
        """An opcode that adds `items` of the stack to the `holder` below
        them, hashing those that `hashed` picks."""
        def fill(self):
            target = holder(self)
            if not isinstance(target, kinds):
                raise CheckpointError(f"it {what} a {shown(type(target).__name__, name=True)}, which data never does")
            taken = items(self)
            depth = self._depth_of(taken)
            self._hashing(hashed(taken))
            load(self)
            self._record(target, depth)
        return fill

    def _calling(load, arguments, count):
        """An opcode that calls a function or class with the stack's arguments."""
        def call(self):
            # Arguments come as a tuple: unpacked from a tensor they could
            # stand for billions of values.
            if not isinstance(self.stack[arguments], (tuple, list)):
                raise CheckpointError(f"it calls something with a {shown(type(self.stack[arguments]).__name__, name=True)} "
                                      "of arguments, which data never does")
            depth = self._depth_of(self.stack[-count:])
            if any(self.stack[-count] is builder for builder in _COLLECTIONS) and self.stack[arguments]:
                # A set or dictionary hashes what it is built from.
                items = self.stack[arguments][0]
                self._hashing(items.keys() if isinstance(items, dict) else items if isinstance(items, (list, tuple)) else ())
            load(self)
            self._record(self.stack[-1], depth)
        return call

    def _load_build(self):
        state, target = self.stack[-1], self.stack[-2]
        if isinstance(target, collections.OrderedDict):
            # The runtime keeps a state dictionary's metadata as an attribute;
            # none may hide one of the dictionary's own.
            if not isinstance(state, dict) or any(not isinstance(key, str) or hasattr(type(target), key) for key in state):
                raise CheckpointError("it sets the state of a dictionary in a way data never does")
        elif not isinstance(target, _Inert):
            raise CheckpointError(f"it sets the state of a {shown(type(target).__name__, name=True)}, which data never does")
        depth = self._depth_of([state])
        pickle._Unpickler.load_build(self)
        self._record(target, depth)

    def _load_extension(self):
        raise CheckpointError("it names objects through the extension registry, which data never does")

    _base = pickle._Unpickler
    for _opcode, _load, _items, _hashed in (
            (pickle.TUPLE, _base.load_tuple, _mark_items, _nothing), (pickle.LIST, _base.load_list, _mark_items, _nothing),
            (pickle.DICT, _base.load_dict, _mark_items, _keys), (pickle.FROZENSET, _base.load_frozenset, _mark_items, _all),
            (pickle.OBJ, _base.load_obj, _mark_items, _nothing), (pickle.INST, _base.load_inst, _mark_items, _nothing),
            (pickle.TUPLE1, _base.load_tuple1, _top(1), _nothing), (pickle.TUPLE2, _base.load_tuple2, _top(2), _nothing),
            (pickle.TUPLE3, _base.load_tuple3, _top(3), _nothing)):
        dispatch[_opcode[0]] = _building(_load, _items, _hashed)
    for _opcode, _load, _holder, _items, _hashed, _kinds, _what in (
            (pickle.APPEND, _base.load_append, _below(1), _top(1), _nothing, (list, _Inert), "appends to"),
            (pickle.APPENDS, _base.load_appends, _marked_holder, _mark_items, _nothing, (list, _Inert), "appends to"),
            (pickle.SETITEM, _base.load_setitem, _below(2), _top(2), _keys, (dict, _Inert), "sets items of"),
            (pickle.SETITEMS, _base.load_setitems, _marked_holder, _mark_items, _keys, (dict, _Inert), "sets items of"),
            (pickle.ADDITEMS, _base.load_additems, _marked_holder, _mark_items, _all, set, "adds set items to")):
        dispatch[_opcode[0]] = _filling(_load, _holder, _items, _hashed, _kinds, _what)
    dispatch[pickle.REDUCE[0]] = _calling(_base.load_reduce, -1, 2)
    dispatch[pickle.NEWOBJ[0]] = _calling(_base.load_newobj, -1, 2)
    dispatch[pickle.NEWOBJ_EX[0]] = _calling(_base.load_newobj_ex, -2, 3)
    dispatch[pickle.BUILD[0]] = _load_build
    for _opcode in (pickle.EXT1, pickle.EXT2, pickle.EXT4):
        dispatch[_opcode[0]] = _load_extension

    def _counted(load):
        def step(self):
            self._reading.step()
            load(self)
        return step

    for _opcode, _load in list(dispatch.items()):
        dispatch[_opcode] = _counted(_load)
    del _base, _opcode, _load, _items, _hashed, _holder, _kinds, _what, _building, _filling, _calling, _counted


def _storage_id(pid):
    """The storage type and key of a storage's persistent id."""
    if not isinstance(pid, tuple) or len(pid) < 5 or pid[0] != "storage" or not isinstance(pid[1], _StorageType):
        if isinstance(pid, tuple) and pid and pid[0] == "module":
            raise CheckpointError("it holds a pickled module with its source code, not weights")
        raise CheckpointError("it refers to stored data of an unknown kind")
    if not isinstance(pid[2], str):
        raise CheckpointError("it refers to stored data by a key that is not a name")
    return pid[1], pid[2]


def _values(data, storage_type):
    if len(data) % storage_type.element_size:
        raise CheckpointError(f"its stored data of {len(data)} bytes is not a whole number of {storage_type.dtype} values")
    if not data:
        return torch.empty(0, dtype=storage_type.dtype)
    return torch.frombuffer(data, dtype=storage_type.dtype)


def _too_large(what, size, budget):
    return CheckpointError(f"{what} would unpack to {size} bytes, more than the {budget} bytes of the file that are left "
                           f"for it: {EXHAUSTING}")


COMPRESSIONS = {zipfile.ZIP_BZIP2: "bzip2", zipfile.ZIP_LZMA: "LZMA"}


class _Archive:
    """A zip checkpoint: data.pkl and the storages below one folder. What is
    unpacked, all members together, is at most the file's own size: the
    runtime stores members uncompressed, so a real checkpoint never needs more."""

    def __init__(self, archive, reading):
        self._archive, self._reading = archive, reading
        self._budget = reading.size
        self._storages = {}

    def read_member(self, name):
        try:
            info = self._archive.getinfo(name)
        except KeyError:
            raise CheckpointError(f"the archive lacks {shown(name, name=True)}") from None
        # Only members that are stored or deflated are unpacked in bounded
        # steps: the zip module unpacks a bzip2 or LZMA block whole, however
        # large it comes out.
        if info.compress_type not in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED):
            method = COMPRESSIONS.get(info.compress_type, f"method {info.compress_type}")
            raise CheckpointError(f"{shown(name, name=True)} is compressed with {method}; only stored and deflated members "
                                  "are read, as the runtime writes them")
        if info.file_size > self._budget:
            raise _too_large(shown(name, name=True), info.file_size, self._budget)
        data = bytearray()
        with self._archive.open(info) as stream:
            # The declared size may lie: the read itself is held to what is left.
            while len(data) <= self._budget:
                chunk = stream.read(min(1 << 24, self._budget + 1 - len(data)))
                if not chunk:
                    break
                data += chunk
        if len(data) > self._budget:
            raise _too_large(shown(name, name=True), len(data), self._budget)
        self._budget -= len(data)
        return data

    def storage(self, prefix, pid):
        storage_type, key = _storage_id(pid)
        if key not in self._storages:
            values = _values(self.read_member(f"{prefix}/data/{key}"), storage_type)
            self._storages[key] = (storage_type, _Storage(values, self._reading))
        known_type, storage = self._storages[key]
        if known_type is not storage_type:
            raise CheckpointError(f"its stored data {shown(key, name=True)} is read as two kinds of values")
        return storage


def _member_count(path):
    """How many members the archive's central directory lists, counted without
    keeping them, stopping past MAX_MEMBERS: the zip module keeps an object for
    each, and a directory of empty members takes ten times its size to hold.
    None when it is not laid out as the zip module reads it; the module then
    says what is wrong."""
    with open(path, "rb") as file:
        end = zipfile._EndRecData(file)
        if not end:
            return None
        size = end[zipfile._ECD_SIZE]
        start = end[zipfile._ECD_LOCATION] - size
        if end[zipfile._ECD_SIGNATURE] == zipfile.stringEndArchive64:
            start -= zipfile.sizeEndCentDir64 + zipfile.sizeEndCentDir64Locator
        if start < 0:
            return None
        file.seek(start)
        count, done = 0, 0
        while done < size and count <= MAX_MEMBERS:
            header = file.read(zipfile.sizeCentralDir)
            if len(header) != zipfile.sizeCentralDir or header[:4] != zipfile.stringCentralDir:
                return None
            fields = struct.unpack(zipfile.structCentralDir, header)
            skipped = fields[zipfile._CD_FILENAME_LENGTH] + fields[zipfile._CD_EXTRA_FIELD_LENGTH] + fields[zipfile._CD_COMMENT_LENGTH]
            file.seek(skipped, os.SEEK_CUR)
            done += zipfile.sizeCentralDir + skipped
            count += 1
        return count


def _is_torchscript(names):
    for name in names:
        below = name.split("/", 1)[1] if "/" in name else name
        if below.startswith("code/") or below == "constants.pkl":
            return True
    return False


def _read_archive(path, reading):
    count = _member_count(path)
    if count is not None and count > MAX_MEMBERS:
        raise CheckpointError(f"the archive holds more than {MAX_MEMBERS} members, far more than any checkpoint: {EXHAUSTING}")
    with zipfile.ZipFile(path) as archive:
        names = archive.namelist()
        if _is_torchscript(names):
            raise CheckpointError("it is a saved TorchScript program, not a checkpoint of weights; it is not loaded, "
                                  "since loading it would run the code it carries")
        pickles = [name for name in names if name.count("/") == 1 and name.endswith("/data.pkl")]
        if len(pickles) != 1:
            raise CheckpointError("the archive holds no single data.pkl")
        prefix = pickles[0][:-len("/data.pkl")]
        reader = _Archive(archive, reading)
        stream = io.BytesIO(reader.read_member(pickles[0]))
        return _Unpickler(stream, lambda pid: reader.storage(prefix, pid), reading).load()


class _LegacyStorages:
    """The older format's storages: made empty while the data pickle is read,
    filled from the raw bytes that follow it. All of them together are at
    most the file's own size."""

    def __init__(self, reading):
        self._reading = reading
        self._budget = reading.size
        self.roots = {}
        self._views = {}

    def storage(self, pid):
        storage_type, key = _storage_id(pid)
        if key not in self.roots:
            count = pid[4]
            if isinstance(count, bool) or not isinstance(count, int) or count < 0:
                raise CheckpointError("it declares stored data of no whole size")
            size = count * storage_type.element_size
            if size > self._budget:
                raise _too_large(f"stored data {shown(key, name=True)}", size, self._budget)
            self._budget -= size
            self.roots[key] = (storage_type, _Storage(torch.empty(count, dtype=storage_type.dtype), self._reading))
        known_type, root = self.roots[key]
        if known_type is not storage_type:
            raise CheckpointError(f"its stored data {shown(key, name=True)} is read as two kinds of values")
        view = pid[5] if len(pid) > 5 else None
        if view is None:
            return root
        # A part of a storage, as files of old runtime versions kept them.
        if not isinstance(view, tuple) or len(view) != 3:
            raise CheckpointError("it refers to a part of stored data in an unknown way")
        view_key, offset, count = view
        if view_key not in self._views:
            length = root.values.numel()
            if not all(isinstance(v, int) and not isinstance(v, bool) and v >= 0 for v in (offset, count)) or offset + count > length:
                raise CheckpointError(f"a part of its stored data {shown(key, name=True)} reaches past its end of {length} values")
            self._views[view_key] = _Storage(root.values[offset:offset + count], self._reading)
        return self._views[view_key]


def _read_legacy(path, reading):
    with open(path, "rb") as file:
        try:
            magic = _Unpickler(file, None, reading).load()
        except CheckpointError:
            raise
        except Exception:
            magic = None
        if isinstance(magic, bool) or magic != LEGACY_MAGIC:
            raise CheckpointError("it is neither a zip archive nor the runtime's older single-file format")
        if _Unpickler(file, None, reading).load() != LEGACY_PROTOCOL:
            raise CheckpointError("it is in a version of the older single-file format that is not read")
        system = _Unpickler(file, None, reading).load()
        if not isinstance(system, dict) or system.get("little_endian") is not True:
            raise CheckpointError("it was written on a big-endian machine, whose files are not read")
        storages = _LegacyStorages(reading)
        content = _Unpickler(file, storages.storage, reading).load()
        keys = _Unpickler(file, None, reading).load()
        if not isinstance(keys, list) or not all(isinstance(key, str) for key in keys) or sorted(keys) != sorted(storages.roots):
            raise CheckpointError("its list of stored data does not match what its content refers to")
        for key in keys:
            storage_type, root = storages.roots[key]
            header = file.read(8)
            if len(header) != 8 or struct.unpack("<q", header)[0] != root.values.numel():
                raise CheckpointError(f"its stored data {shown(key, name=True)} has another size than its content says")
            data = bytearray(file.read(root.values.numel() * storage_type.element_size))
            if len(data) != root.values.numel() * storage_type.element_size:
                raise CheckpointError(f"the file ends inside its stored data {shown(key, name=True)}")
            root.values.copy_(_values(data, storage_type))
        return content


def read(path):
    """The content of the checkpoint file at `path`: dictionaries, tensors,
    plain values and inert records. Raises CheckpointError with the reason
    when the file is not read."""
    reading = _Reading(os.path.getsize(path))
    try:
        if zipfile.is_zipfile(path):
            return _read_archive(path, reading)
        return _read_legacy(path, reading)
    except CheckpointError:
        raise
    except Exception as error:  # a damaged file raises many kinds
        reason = shown(str(error).splitlines()[0], name=True) if str(error) else type(error).__name__
        raise CheckpointError(f"it is damaged ({reason})") from None
