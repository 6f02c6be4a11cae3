"""The generated library the benchmarks scan and compose from: `n` questions of the items/
layout with varied META, three sentences and a four-choice block each (seeded, so every run
writes the same library)."""
import os
import random

SENTENCES = [
    "已知函数 $f(x)=x^2-2x+3$，求 $f(x)$ 在区间 $[0,3]$ 上的最大值和最小值。",
    "如图所示，在三角形 $ABC$ 中，角 $C$ 为直角，$AC=3$，$BC=4$，求 $AB$ 的长。",
    "将一定质量的铁粉加入到硫酸铜溶液中，充分反应后过滤，得到滤渣和滤液。",
    "牛顿第二定律指出，物体加速度的大小跟作用力成正比，跟物体的质量成反比。",
    "阅读下面的材料，回答问题。古代诗人常借景抒情，以物喻志。",
    "设等差数列的前 $n$ 项和为 $S_n$，若 $a_3=5$，$a_7=13$，求通项公式。",
    "下列关于细胞结构和功能的叙述，正确的是哪一项？",
    "一辆汽车以恒定功率在平直公路上行驶，所受阻力大小不变。",
]
SUBJECTS = ["数学", "物理", "化学", "生物", "语文"]
TYPES = ["单选题", "多选题", "填空题", "解答题"]


def generate(lib, n, formulas=True):
    """formulas=False: the same sentences with their formulas' sources as plain text."""
    rnd = random.Random(42)
    os.makedirs(lib)
    with open(os.path.join(lib, ".kovrinlib"), "w", encoding="utf-8") as f:
        f.write('{"schema":"0.2","id":"lib_bench","name":"bench","subject":"数学",'
                '"stage":"高中","createdAt":"2025-01-01T00:00:00Z",'
                '"uuid":"0f4e5a1c-7b2d-4c3e-9a8b-112233445566","legacyId":null}\n')
    for i in range(n):
        qid = f"q{i:07d}"
        d = os.path.join(lib, "items", f"{qid}.q")
        os.makedirs(d)
        meta = [
            "%%KOVRIN-META v=0.1", f"%% id: {qid}", f"%% type: {rnd.choice(TYPES)}",
            f"%% subject: {rnd.choice(SUBJECTS)}",
            f"%% chapter: 第{rnd.randrange(12)}章/第{rnd.randrange(5)}节",
            f"%% tags: [基础, 练习{rnd.randrange(30)}]", f"%% difficulty: {rnd.randrange(101)}",
            f"%% p_value: 0.{rnd.randrange(10)}", f"%% source: 期末{2015 + rnd.randrange(10)}",
            "%%END-META",
        ]
        body = "".join(rnd.choice(SENTENCES) for _ in range(3))
        if not formulas:
            body = body.replace("$", "")
        text = ("\n".join(meta) + "\n\\begin{question}\n" + body + f"第{i}题。\n"
                "\\begin{choices}\n\\item 甲\n\\item* 乙\n\\item 丙\n\\item 丁\n"
                "\\end{choices}\n\\end{question}\n")
        with open(os.path.join(d, "source.kvq"), "w", encoding="utf-8") as f:
            f.write(text)
