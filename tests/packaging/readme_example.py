import asyncio

import quillmar


async def main() -> None:
    async with quillmar.open("notes.txt", "w", encoding="utf-8") as f:
        await f.write("hello from quillmar\n")
    async with quillmar.open("notes.txt", encoding="utf-8") as f:
        print(await f.read(), end="")
    print("engine:", quillmar.get_backend_info()["backend"])


asyncio.run(main())
