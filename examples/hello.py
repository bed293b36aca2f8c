import asyncio

import quillmar


async def main() -> None:
    async with quillmar.open("hello.txt", "w", encoding="utf-8") as f:
        await f.write("Hello from the event loop\n")
        await f.fsync()  # the line is on disk now, not only in the kernel's cache
    async with quillmar.open("hello.txt", encoding="utf-8") as f:
        async for line in f:
            print(line, end="")


asyncio.run(main())
