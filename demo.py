"""A short tour of _quillmar: concurrent writes and reads from one asyncio program."""
import asyncio
import os
import tempfile
import time

import _quillmar


async def main(path: str) -> None:
    info = _quillmar.get_backend_info()
    print(f"get_backend_info(): {info['backend']} ({info['description']})")

    block = 4096
    count = 2048
    payload = [bytes([i % 251]) * block for i in range(count)]

    f = _quillmar.AsyncFile(path, "w+b")
    start = time.perf_counter()
    # Writes issued without awaiting reserve consecutive ranges at the call.
    written = await asyncio.gather(*(f.write(chunk) for chunk in payload))
    await f.flush()
    elapsed = time.perf_counter() - start
    print(f"wrote {sum(written) / 2**20:.1f} MiB in {count} writes: {elapsed * 1e3:.1f} ms")

    await f.seek(0)
    start = time.perf_counter()
    chunks = await asyncio.gather(*(f.read(block) for _ in range(count)))
    elapsed = time.perf_counter() - start
    assert chunks == payload, "read back differs from what was written"
    print(f"read it back in {count} concurrent reads: {elapsed * 1e3:.1f} ms, content verified")

    await f.seek(0)
    buf = bytearray(block)
    n = await f.readinto(buf)
    print(f"readinto filled {n} bytes; position now {await f.tell()}")
    await f.truncate(block)
    print(f"truncated to {os.path.getsize(path)} bytes; position {await f.tell()}")
    await f.close()


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        asyncio.run(main(os.path.join(tmp, "demo.bin")))
    _quillmar.cleanup()
