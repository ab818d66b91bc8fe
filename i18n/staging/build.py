"""Build i18n/staging/<area>.json from <area>.tsv (English) and <area>.tr (es/it), checking parity."""
import json, re, sys, collections
PH=re.compile(r'\{\{\s*(\w+)\s*\}\}')
EXPECTED={'clients':105,'finances':71,'export':25,'staff':18,'gymInvites':34,'days':7,'routines':80,'bulkAssign':9,'classes':99,'services':227}
def nest(flat):
    root=collections.OrderedDict()
    for k,v in flat.items():
        parts=k.split('.')[1:]
        d=root
        for p in parts[:-1]: d=d.setdefault(p,collections.OrderedDict())
        assert parts[-1] not in d, k
        d[parts[-1]]=v
    return root
def build(area):
    en=collections.OrderedDict()
    for l in open(area+'.tsv',encoding='utf-8'):
        l=l.rstrip('\n')
        if not l: continue
        k,v=l.split('\t'); en[k]=v
    tr={}
    for n,l in enumerate(open(area+'.tr',encoding='utf-8'),1):
        l=l.rstrip('\n')
        if not l.strip(): continue
        parts=[x.strip() for x in l.split('¦')]
        if len(parts)!=3: sys.exit(f'{area}.tr:{n}: bad line')
        k,es,it=parts
        if k in tr: sys.exit(f'{area}.tr:{n}: duplicate {k}')
        tr[k]=(es,it)
    errs=[]
    if set(en)!=set(tr): errs.append(f'missing {sorted(set(en)-set(tr))} extra {sorted(set(tr)-set(en))}')
    if len(en)!=EXPECTED[area]: errs.append(f'count {len(en)} != {EXPECTED[area]}')
    for k,v in en.items():
        if k not in tr: continue
        for lang,t in zip(('es','it'),tr[k]):
            if sorted(PH.findall(t))!=sorted(PH.findall(v)): errs.append(f'{k} {lang}: placeholders {PH.findall(t)} vs {PH.findall(v)}')
            if not t: errs.append(f'{k} {lang}: empty')
            if '\n' in t or '<' in t: errs.append(f'{k} {lang}: markup/newline')
        leaf=k.split('.')[-1]
        if re.search(r'_(zero|one|two|few|many|other)$',leaf):
            if not re.search(r'_(one|other)$',leaf): errs.append(f'{k}: bad plural suffix')
            base=leaf.rsplit('_',1)[0]; pre=k.rsplit('.',1)[0]+'.'+base
            if pre+'_one' not in en or pre+'_other' not in en: errs.append(f'{k}: unpaired plural')
    if errs: sys.exit(area+':\n  '+'\n  '.join(errs))
    out={'en':nest(en),'es':nest({k:tr[k][0] for k in en}),'it':nest({k:tr[k][1] for k in en})}
    json.dump(out,open(area+'.json','w',encoding='utf-8'),ensure_ascii=False,indent=2)
    print(area,'ok',len(en))
for a in sys.argv[1:]: build(a)
